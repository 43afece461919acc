// What makes install and remove transactions: the database lock, the
// journal that lets the next run finish or undo an interrupted one, and
// removal of paths inside the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

// Where the database lies inside the root, and its two bookkeeping files
// (files, so listing, which shows folders only, never shows them).
inline constexpr std::string_view kDbRel = "var/lib/pkgdb";
inline constexpr const char* kLockName = ".lock";
inline constexpr const char* kJournalName = ".journal";

// Every temporary name of one transaction begins ".pkg-" followed by its
// id, twelve digits, so the next run can find them: drawn once for the
// transaction, not name by name as base::createUnique draws.
std::string newTransactionId();
inline std::string tempName(const std::string& txid, size_t n) { return ".pkg-" + txid + std::to_string(n); }

// The line shown on standard error, once, when another pkg holds the lock
// and standard error is a terminal.
inline constexpr std::string_view kWaitingLine = "Waiting for the package database lock held by another pkg...\n";

// An exclusive flock on <db>/.lock, held for the object's life.
class DbLock {
 public:
  // Opens (creating when create is set) the database folder and waits for
  // its lock; a signal ends the wait with the interruption error. With
  // create unset and no database, the lock is not held (held() false).
  static base::Result<DbLock> acquire(const RootFs& fs, bool create);

  bool held() const { return lock_.valid(); }
  int dbFd() const { return db_.get(); }
  // Takes back what acquire made (lock file and folders) when the database
  // holds nothing else, so a failed first install leaves the root as it was.
  void undoMade(const RootFs& fs);

 private:
  base::Fd db_;
  base::Fd lock_;
  std::vector<std::string> made_;
};

// The journal of one transaction, "<db>/.journal". Records are written as
// they happen (a kill loses nothing the kernel has); commit() adds the
// rest, marks it complete and syncs it to disk before any change that
// cannot be undone.
class Journal {
 public:
  static base::Result<Journal> begin(int dbFd, const std::string& dbHost, std::string_view op,
                                     const std::string& txid, const std::string& name);
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;
  ~Journal();

  // A folder made by the transaction (before it is made).
  base::Status made(std::string_view rel) { return add('D', {rel}); }
  // A folder that may hold temporary files of the transaction (before the first).
  base::Status temps(std::string_view rel) { return add('T', {rel}); }
  // To be done once committed, in the order queued (written in batches:
  // without the commit mark they mean nothing).
  base::Status queueRename(std::string_view dirRel, std::string_view tmp, std::string_view name);
  base::Status queueRemove(std::string_view rel);
  base::Status queueUnregister(std::string_view name);
  base::Status commit();
  // Done or undone: the journal goes.
  void finish();

 private:
  Journal(base::Fd fd, int dbFd, std::string path) : fd_(std::move(fd)), dbFd_(dbFd), path_(std::move(path)) {}
  base::Status add(char tag, std::initializer_list<std::string_view> fields);
  static void append(std::string& out, char tag, std::initializer_list<std::string_view> fields);
  base::Status flushIfLarge();

  base::Fd fd_;
  int dbFd_ = -1;
  std::string path_;
  std::string queued_;
  bool open_ = true;
};

// Removes the recorded package name: its files (checked first; those
// another record lists stay) and its record. The database lock is held;
// dbHost is the database's path for messages. With withJournal the
// removal is journalled, so a kill leaves it to be finished.
base::Status removeRecorded(const RootFs& fs, int dbFd, const std::string& dbHost, const std::string& name,
                            bool withJournal);

// Finishes (when committed) or undoes the transaction a journal left by an
// interrupted run describes, and says so in one line on standard error.
// Nothing to do without a journal.
base::Status recoverJournal(const RootFs& fs, int dbFd);

// The last folder opened inside the root, kept for the next path in it.
class DirCache {
 public:
  // The folder rel resolved in the root, or -1 (lastErrno() then tells
  // why; a failure is remembered like a success).
  int get(const RootFs& fs, std::string_view rel);
  int lastErrno() const { return err_; }

 private:
  std::string rel_;
  bool known_ = false;
  base::Fd fd_;
  int err_ = 0;
};

// Where rel lies, as "DEV:INO/NAME" of its folder and last element, so two
// paths that reach one place through links compare equal; nothing when its
// folder cannot be reached.
std::optional<std::string> placeOf(const RootFs& fs, DirCache& dirs, std::string_view rel);
std::string placeKey(dev_t dev, ino_t ino, std::string_view name);

// Removes a file, a link (never what it leads to) or an empty folder at
// rel inside the root; a missing one counts as removed. The error reads
// "remove HOSTPATH: reason".
base::Status removeInRoot(const RootFs& fs, DirCache& dirs, std::string_view rel);

// Removes each of paths with removeInRoot; a large list on several threads
// (removal waits on the disk). Each run of paths stops at its failure, and
// the failure reported is the first in list order: its index and error.
std::optional<std::pair<size_t, base::Error>> removeManyInRoot(const RootFs& fs,
                                                               const std::vector<std::string_view>& paths);

// Removes name inside dirFd with everything below it, links never followed;
// a missing one counts as removed.
base::Status removeTreeAt(int dirFd, const std::string& name, const std::string& hostPath);

}  // namespace pkg::installer::detail

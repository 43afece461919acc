// The journal that lets the next run finish or undo an interrupted install
// or removal, and the temporary names it finds them by.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

// The journal lies in the database folder, a file beside the lock.
inline constexpr const char* kJournalName = ".journal";

// Every temporary name of one transaction begins ".pkg-" followed by its
// id, twelve digits, so the next run can find them: drawn once for the
// transaction, not name by name as base::createUnique draws.
std::string newTransactionId();
inline std::string tempName(const std::string& txid, size_t n) { return ".pkg-" + txid + std::to_string(n); }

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

// Finishes (when committed) or undoes the transaction a journal left by an
// interrupted run describes, and says so in one line on standard error.
// Nothing to do without a journal.
base::Status recoverJournal(const RootFs& fs, int dbFd);

}  // namespace pkg::installer::detail

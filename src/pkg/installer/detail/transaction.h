// One installation of a package's files under a root, as a transaction.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/result.h"
#include "base/workers.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/journal.h"
#include "pkg/installer/detail/listing.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/records.h"
#include "pkg/installer/detail/removal.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/installer/detail/source.h"
#include "pkg/installer/installer.h"
#include "pkg/packager/packager.h"
#include "pkg/unpack/entries.h"

namespace pkg::installer::detail {

inline std::string copyContext(std::string_view path) { return "failed to copy file " + std::string(path); }

// What jobs on other threads hand back; the reading thread takes it and
// alone decides what it means.
template <class T>
class Handback {
 public:
  void give(T t) {
    std::lock_guard<std::mutex> l(m_);
    items_.push_back(std::move(t));
  }
  std::vector<T> take() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex m_;
  std::vector<T> items_;
};

// A file read whole, as a writer job takes it.
struct WholeFile {
  Slot* slot;
  const Folder* dir;
  std::string tmp;
  std::string host;  // of tmp, for messages
  const char* data;                // in its batch's buffer, or in own
  std::unique_ptr<char[]> own;  // a file too large for a batch buffer
  size_t size;
  uint32_t mode;
  bool modeAtOpen;  // created with its mode, no chmod after the data
  std::string compareWith;  // the destination's name when it may already hold these bytes
  unpack::formats::ModTime mtime;
  bool retime;  // the destination's time is not the package's
};

// One installation: the files of a package into temporary files beside
// their destinations, then, once everything is written, the renames.
// Files are written by a few threads; every decision, and the order of
// failures, stays with the reading thread.
class Transaction {
 public:
  Transaction(std::string root, const packager::PkgInfo& info, std::string staging, std::string_view kind, bool record)
      : root_(std::move(root)), info_(info), staging_(std::move(staging)), kind_(kind), record_(record) {}

  base::Status run(unpack::EntryReader& payload, const Installer& installer);
  // What run would refuse of the package itself, without looking at the
  // root or the database: payload is read to its end, nothing is written.
  base::Status checkPackage(unpack::EntryReader& payload);

  // What a writer job gives back for its slot.
  struct Written {
    Slot* slot;
    std::unique_ptr<base::Error> error;  // without the entry's context
    bool unchanged = false;            // the destination already held these bytes
    bool retime = false;               // ... but not the package's time
    unpack::formats::ModTime mtime;
  };

 private:
  std::string source(std::string_view path) const { return base::path::join({staging_, path}); }
  std::string tmpOf(const Slot& s) const { return tempName(txid_, s.index); }
  std::string tmpHost(const Slot& s) const { return fs_->host(joinRel(s.dirRel(), tmpOf(s))); }
  // The name the slot's file is written at: its temporary, or its own when placed.
  std::string outName(const Slot& s) const { return s.placed ? std::string(s.name()) : tmpOf(s); }
  std::string outHost(const Slot& s) const { return s.placed ? fs_->host(s.path) : tmpHost(s); }
  // Reads the payload; with dry set only the package's own faults are looked for.
  void scan(unpack::EntryReader& payload, bool dry);
  // Notes a failure for every listed path the package does not hold as a
  // file or a link, with the reason its tree gives.
  void noteMissing();
  // One listed entry into a temporary beside its destination.
  void copyFile(Slot& slot, const unpack::ArchiveEntry& e, unpack::EntryReader& payload);
  // The folder rel inside the root, made (with the package's modes for the
  // folders it carries) when missing; shown names the entry in refusals.
  base::Result<const Folder*> folderFor(std::string_view rel, std::string_view shown);
  // What stands at the slot's destination: nothing, or the file or link to
  // be replaced (a folder is never replaced).
  base::Result<std::optional<struct stat>> destinationOf(Slot& slot);
  void writeSymlink(Slot& slot, const unpack::ArchiveEntry& e, const std::optional<struct stat>& existing);
  void writeHardLink(Slot& slot, const unpack::ArchiveEntry& e);
  // A file small enough to be read whole, then written by a writer thread.
  void writePooled(Slot& slot, const unpack::ArchiveEntry& e, unpack::EntryReader& payload,
                   const std::optional<struct stat>& existing);
  void writeStreaming(Slot& slot, const unpack::ArchiveEntry& e, unpack::EntryReader& payload);
  // Journals the slot's folder as one that holds temporaries, once.
  base::Status noteTemps(const Slot& slot);
  // Whether the hard link e can be made at its own name: not when it
  // stands for a link, which waits for the renames as links do.
  bool linkCanBePlaced(const unpack::ArchiveEntry& e);
  // The folder f is reached by a path it was not made by: what was placed
  // in it goes back to being temporaries, renamed in list order with those
  // the other path writes there.
  void unplace(const Folder& f);
  void failEntry(const Slot& slot, base::Error e) { failure_.note(slot.index, base::wrap(copyContext(slot.path), e)); }
  // Hands the files gathered for one folder to a writer.
  void flushPooled();
  void takeBatchBuf();
  // Waits for the writer threads and takes over what they give back.
  void settle();
  // Takes over what the writer threads gave back so far, without waiting.
  void absorb();
  base::Status registerPackage();
  // A folder entry of the package: made when missing, with its mode and
  // owner; an existing folder is left as it is.
  void carryFolder(const std::string& rel, const unpack::ArchiveEntry& e, bool dry);
  // Gives a folder the transaction made the package's mode and owner for it.
  base::Status setUpFolder(std::string_view rel, int parentFd, const std::string& name);
  base::Status setUpOpenFolder(std::string_view rel, int fd);
  // The missing folder rel, name in parent, made there and held.
  base::Result<const Folder*> makeFolderIn(const Folder& parent, const std::string& rel, const std::string& name);
  // Whether a file of this mode gets it whole when created.
  bool modeAtOpen(uint32_t mode) const { return base::createdWhole(mode, umask_); }
  void refuseFolder(const std::string& rel);

  // The steps of run, in order.
  base::Status refusePackage(unpack::EntryReader& payload, const Installer& installer);
  // The package's own first fault, its payload read dry; listing_ is set.
  base::Status packageFaults(unpack::EntryReader& payload);
  // Why the record cannot be registered (its name, its size), if it cannot.
  std::optional<base::Error> recordFault() const;
  base::Status lockRoot();
  // What only the old record listed, when this is an upgrade.
  base::Result<OldFiles> upgradeOrphans();
  base::Status installFiles(unpack::EntryReader& payload);
  base::Status commitJournal(const OldFiles& orphans);
  base::Status putInPlace(const OldFiles& orphans);
  void renameAll(std::optional<base::Error>& late);
  // After the renames: the times of what was left in place, and the final
  // modes of folders that had to stay writable meanwhile.
  void finishInPlace();
  void rollBack();
  base::Status fail(base::Error e);

  std::string root_;
  const packager::PkgInfo& info_;
  std::string staging_;
  std::string_view kind_;
  bool record_;

  Listing listing_;
  PackageTree tree_;
  FirstFailure failure_;
  std::optional<base::Error> packageError_;
  bool interrupted_ = false;

  std::optional<RootFs> fs_;
  std::optional<Folders> folders_;
  std::optional<DbLock> lock_;
  std::optional<Journal> journal_;
  std::unique_ptr<base::Workers> writers_;
  // Small files of one folder go to a writer together: one hand-over per
  // batch, and two writers seldom create names in one folder at once (the
  // kernel lets only one do so at a time).
  std::vector<WholeFile> pooled_;
  size_t pooledBytes_ = 0;
  // The batch's data, one buffer for its small files; buffers come back
  // from the writers to be filled again (fresh memory costs page faults).
  std::unique_ptr<char[]> batchBuf_;
  size_t batchUsed_ = 0;
  std::vector<std::unique_ptr<char[]>> spareBufs_;
  Handback<std::unique_ptr<char[]>> returnedBufs_;
  Handback<Written> written_;
  size_t sinceAbsorbed_ = 0;
  std::string txid_;
  DatabaseDirs dbDirs_;
  mode_t umask_ = 022;
  std::vector<std::string> made_;
  std::unordered_set<std::string> madeSet_;
  // The folders holding temporaries, each named in the journal.
  std::unordered_set<const Folder*> tempsNoted_;
  const Folder* checked_ = nullptr;  // the last folder found outside the database
  bool checkedFresh_ = false;        // ... and made by this transaction: only its own names are in it
  bool placing_ = false;             // ... and no other path reaches it: files go to their own names
  // Identities of folders made here that took files at their own names,
  // and of the folders reached by a path they were not made by.
  std::set<std::pair<dev_t, ino_t>> placedIn_, reachedOtherwise_;
  bool refusedInDb_ = false;
  // The folders the package carries, by path: their mode and owner.
  std::unordered_map<std::string, unpack::ArchiveEntry> carried_;
  // Targets of the links written, for hard links to them.
  std::unordered_map<const Slot*, std::string> linkTargets_;
  // Unchanged destinations whose time is not the package's.
  std::vector<std::pair<const Slot*, unpack::formats::ModTime>> retimes_;
  std::vector<std::pair<base::Fd, mode_t>> tighten_;
  std::optional<Slot> recordSlot_;
  std::string recordPath_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace pkg::installer::detail

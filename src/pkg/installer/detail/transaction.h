// One installation of a package's files under a root, as a transaction.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/result.h"
#include "base/workers.h"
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

// A folder inside the root, shared by the jobs that write into it.
using SharedDir = std::shared_ptr<const base::Fd>;

// One installation: the files of a package into temporary files beside
// their destinations, then, once everything is written, the renames.
// Files are written by a few threads; every decision, and the order of
// failures, stays with the reading thread.
class Transaction {
 public:
  Transaction(std::string root, const packager::PkgInfo& info, std::string staging, std::string_view kind, bool record)
      : root_(std::move(root)), info_(info), staging_(std::move(staging)), kind_(kind), record_(record) {}

  base::Status run(unpack::EntryReader& payload, const Installer& installer);

 private:
  std::string source(std::string_view path) const { return base::path::join({staging_, path}); }
  std::string tmpOf(const Slot& s) const { return tempName(txid_, s.index); }
  std::string tmpHost(const Slot& s) const { return fs_->host(joinRel(s.dirRel(), tmpOf(s))); }
  // Reads the payload; with dry set only the package's own faults are looked for.
  void scan(unpack::EntryReader& payload, bool dry);
  // Notes a failure for every listed path the package does not hold as a
  // file or a link, with the reason its tree gives.
  void noteMissing();
  // Where an entry's temporary file or link is made: the destination's
  // folder, or the one a link standing at the destination leads to.
  struct Place {
    SharedDir dir;
    std::string dirRel;
    std::string name;                     // the destination's name in dir
    std::optional<struct stat> existing;  // the regular file or link standing there
  };
  void write(Slot& slot, const unpack::ArchiveEntry& e, unpack::EntryReader& payload);
  base::Result<SharedDir> parentOf(const Slot& slot);
  base::Result<Place> destinationOf(Slot& slot, const unpack::ArchiveEntry& e);
  void writeSymlink(Slot& slot, const unpack::ArchiveEntry& e, const Place& p);
  void writeHardLink(Slot& slot, const unpack::ArchiveEntry& e, const Place& p);
  // A file small enough to be read whole, then written by a writer thread.
  void writePooled(Slot& slot, const unpack::ArchiveEntry& e, unpack::EntryReader& payload, const Place& p);
  void writeStreaming(Slot& slot, int dirFd, const unpack::ArchiveEntry& e, unpack::EntryReader& payload);
  void failEntry(const Slot& slot, base::Error e) { failure_.note(slot.index, base::wrap(copyContext(slot.path), e)); }
  // Waits for the writer threads and takes over their failures.
  void settle();
  base::Status writeRecord();

  // The steps of run, in order.
  base::Status refusePackage(unpack::EntryReader& payload, const Installer& installer);
  base::Status lockRoot();
  // What only the old record listed, when this is an upgrade.
  base::Result<OldFiles> upgradeOrphans();
  base::Status writePayload(unpack::EntryReader& payload);
  base::Status commitJournal(const OldFiles& orphans);
  base::Status putInPlace(const OldFiles& orphans);
  void renameAll(std::optional<base::Error>& late);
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
  std::optional<DbLock> lock_;
  std::optional<Journal> journal_;
  std::unique_ptr<base::Workers> writers_;
  std::string txid_;
  DatabaseDirs dbDirs_;
  std::vector<std::string> made_;
  std::unordered_set<std::string> madeSet_;
  std::unordered_set<std::string> tempDirs_;
  std::string cachedRel_;
  SharedDir cachedDir_;
  struct stat cachedStat_ {};
  bool cachedFresh_ = false;  // made by this transaction: only its own names are in it
  bool refusedInDb_ = false;
  std::optional<Slot> recordSlot_;
  std::string recordPath_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace pkg::installer::detail

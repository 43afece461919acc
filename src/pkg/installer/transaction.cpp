// Finishing a transaction: the journal's commit, the renames into place
// and the removal of what only the old record listed, or the rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <unordered_set>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/workers.h"
#include "pkg/installer/detail/transaction.h"
#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

constexpr size_t kWriters = 4;
// Renames are the kernel's work alone, folder by folder: they go on as many
// threads as there are CPUs, up to this.
constexpr size_t kRenamers = 8;

void Transaction::rollBack() {
  if (!fs_) return;
  // Never written: nothing of theirs to remove.
  for (auto& f : pooled_) f.slot->written = false;
  pooled_.clear();
  if (writers_) (void)writers_->wait();
  // The writers' failures: a file they could not make is not theirs to remove.
  absorb();
  auto drop = [&](const Slot& s) {
    if (s.written && s.folder) (void)::unlinkat(s.folder->fd.get(), outName(s).c_str(), 0);
  };
  for (const auto& s : listing_.slots) drop(s);
  if (recordSlot_) drop(*recordSlot_);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    base::Fd d(fs_->openRaw(dirPart(*it), O_PATH | O_DIRECTORY));
    if (d.valid()) (void)::unlinkat(d.get(), std::string(lastPart(*it)).c_str(), AT_REMOVEDIR);
  }
  made_.clear();
  if (journal_) journal_->finish();
  if (lock_) lock_->undoMade(*fs_);
}

base::Status Transaction::fail(base::Error e) {
  rollBack();
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  return e;
}

void Transaction::renameAll(std::optional<base::Error>& late) {
  // Each rename happens in the folder its temporary was written in, never
  // by the path again: a link the package replaces on the way of its own
  // paths cannot send a later rename elsewhere.
  const auto& slots = listing_.slots;
  // Renames into different places do not depend on each other and go on
  // several threads; two listed paths that meet at one destination (through
  // a link) are renamed in list order, as one after another would.
  bool meet = false;
  {
    // Each key made once, not at every comparison of the sort.
    std::vector<std::tuple<dev_t, ino_t, std::string_view>> keys;
    keys.reserve(slots.size());
    for (const Slot& s : slots) keys.emplace_back(s.folder->dev, s.folder->ino, s.name());
    std::sort(keys.begin(), keys.end());
    meet = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  Handback<std::pair<uint32_t, base::Error>> failed;
  auto renameRange = [this, &failed](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const Slot& s = listing_.slots[k];
      if (s.unchanged || s.placed) continue;
      const int d = s.folder->fd.get();
      const std::string tmp = tmpOf(s);
      const std::string name(s.name());
      if (::renameat(d, tmp.c_str(), d, name.c_str()) != 0)
        failed.give({static_cast<uint32_t>(k), base::sysError2("rename", tmpHost(s), fs_->host(s.path), errno)});
    }
  };
  const size_t n = slots.size();
  constexpr size_t kChunk = 2048;
  if (meet || n <= kChunk) {
    renameRange(0, n);
  } else {
    base::Workers renamers(base::workerCount(kRenamers));
    for (size_t from = 0; from < n; from += kChunk) {
      size_t to = std::min(n, from + kChunk);
      renamers.submit([&renameRange, from, to]() -> base::Status {
        renameRange(from, to);
        return {};
      });
    }
    (void)renamers.wait();
  }
  FirstFailure first;
  for (auto& [k, e] : failed.take()) first.note(k, base::wrap(copyContext(slots[k].path), std::move(e)));
  if (first.any() && !late) late.emplace(base::wrap("failed to install files", first.error()));
}

base::Status Transaction::run(unpack::EntryReader& payload, const Installer& installer) {
  listing_ = checkListing(info_.Files);
  if (listing_.lexical.any() || recordFault()) return refusePackage(payload, installer);

  if (auto st = installer.checkDependencies(info_.Dependencies); !st)
    return base::wrap("dependency check failed", st.error());
  if (auto st = lockRoot(); !st) return st;
  // Again under the lock: another pkg may have removed a dependency meanwhile.
  if (auto st = installer.checkDependencies(info_.Dependencies); !st)
    return fail(base::wrap("dependency check failed", st.error()));
  auto orphans = upgradeOrphans();
  if (!orphans) return fail(orphans.error());
  if (auto st = installFiles(payload); !st) return fail(st.error());
  orphans->keepReached(listing_);
  if (auto st = commitJournal(*orphans); !st) return fail(st.error());
  return putInPlace(*orphans);
}

base::Status Transaction::refusePackage(unpack::EntryReader& payload, const Installer& installer) {
  // Whatever the package itself gets wrong is found without touching the
  // root; the first failure in list order is the one reported.
  if (auto st = installer.checkDependencies(info_.Dependencies); !st)
    return base::wrap("dependency check failed", st.error());
  return packageFaults(payload);
}

base::Status Transaction::checkPackage(unpack::EntryReader& payload) {
  listing_ = checkListing(info_.Files);
  return packageFaults(payload);
}

base::Status Transaction::packageFaults(unpack::EntryReader& payload) {
  scan(payload, /*dry=*/true);
  if (interrupted_) return base::interrupt::check();
  if (packageError_) return *packageError_;
  noteMissing();
  if (listing_.lexical.any()) failure_.note(listing_.lexical.index(), listing_.lexical.error());
  if (failure_.any()) return base::wrap("failed to install files", failure_.error());
  if (auto fault = recordFault()) return base::wrap("failed to register package", *fault);
  return {};
}

std::optional<base::Error> Transaction::recordFault() const {
  if (!record_) return std::nullopt;
  if (auto st = packager::checkPackageName(info_.Name); !st) return st.error();
  // As it will be written: escapes make it larger than the package's own.
  if (static_cast<int64_t>(packager::formattedSize(info_)) > packager::kMaxRecordSize)
    return base::Error("write " + base::path::join({root_, kDbRel, info_.Name, ".pkginfo"}) +
                       ": larger than the 64 MiB a record may have");
  return std::nullopt;
}

base::Status Transaction::lockRoot() {
  if (auto st = base::mkdirAll(root_, 0755); !st)
    return base::wrap("failed to install files", base::wrap("failed to create root directory " + root_, st.error()));
  auto fs = RootFs::open(root_);
  if (!fs)
    return base::wrap("failed to install files", base::wrap("failed to create root directory " + root_, fs.error()));
  fs_.emplace(std::move(*fs));
  auto lock = DbLock::acquire(*fs_, /*create=*/true);
  if (!lock) return base::wrap("failed to lock the package database", lock.error());
  lock_.emplace(std::move(*lock));
  return recoverJournal(*fs_, lock_->dbFd());
}

base::Result<OldFiles> Transaction::upgradeOrphans() {
  // An upgrade removes what only the old record listed, unless another
  // package lists it too.
  Records db(*fs_, lock_->dbFd());
  auto dirs = db.folders();
  if (!dirs) return dirs.error();
  dbDirs_ = std::move(*dirs);
  if (!record_) return OldFiles();
  // Worked out now, so the old record is not held while the package is read.
  return OldFiles::find(*fs_, db, info_.Name, listing_);
}

base::Status Transaction::installFiles(unpack::EntryReader& payload) {
  txid_ = newTransactionId();
  auto journal = Journal::begin(lock_->dbFd(), fs_->host(kDbRel), "install", txid_, info_.Name);
  if (!journal) return base::wrap("failed to write the journal", journal.error());
  journal_.emplace(std::move(*journal));
  folders_.emplace(*fs_, Folders::Hold::kEvery);
  umask_ = base::processUmask();

  base::Workers::Limits limits;
  limits.maxBytes = 8u << 20;
  writers_ = std::make_unique<base::Workers>(base::workerCount(kWriters), limits);
  scan(payload, /*dry=*/false);
  settle();
  if (interrupted_) return base::interrupt::errorFor(base::interrupt::pending());
  if (packageError_) return *packageError_;
  noteMissing();
  if (failure_.any()) return base::wrap("failed to install files", failure_.error());
  // The package's shape and the lookup by path are done with: a large
  // package's record is written next, and not beside them.
  tree_ = PackageTree();
  std::vector<uint32_t>().swap(listing_.byPath);
  if (record_) {
    if (auto st = registerPackage(); !st) return base::wrap("failed to register package", st.error());
  }
  if (base::interrupt::pending() != 0) return base::interrupt::check().error();
  return {};
}

base::Status Transaction::commitJournal(const OldFiles& orphans) {
  // The point of no return: from here the transaction is finished, by this
  // run or, after a kill or a power loss, by the next one.
  for (const auto& s : listing_.slots) {
    if (s.unchanged || s.placed) continue;
    if (auto st = journal_->queueRename(folders_->plainPath(*s.folder), tmpOf(s), s.name()); !st)
      return base::wrap("failed to write the journal", st.error());
  }
  if (recordSlot_) (void)journal_->queueRename(folders_->plainPath(*recordSlot_->folder), tmpOf(*recordSlot_), recordSlot_->name());
  for (const auto& o : orphans.journalPaths()) (void)journal_->queueRemove(o);
  if (auto st = journal_->commit(); !st) return base::wrap("failed to write the journal", st.error());
  return {};
}

void Transaction::finishInPlace() {
  // Neither is part of what the journal undoes or redoes: a kill before
  // them leaves the right files with other times or modes, nothing worse.
  for (const auto& [slot, mtime] : retimes_) {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(mtime.sec);
    ts[1].tv_nsec = static_cast<long>(mtime.nsec);
    (void)::utimensat(slot->folder->fd.get(), std::string(slot->name()).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  for (auto it = tighten_.rbegin(); it != tighten_.rend(); ++it) (void)::fchmod(it->first.get(), it->second);
}

base::Status Transaction::putInPlace(const OldFiles& orphans) {
  std::optional<base::Error> late;
  renameAll(late);
  if (recordSlot_) {
    const std::string tmp = tmpOf(*recordSlot_);
    const int d = recordSlot_->folder->fd.get();
    int err = ::renameat(d, tmp.c_str(), d, ".pkginfo") == 0 ? 0 : errno;
    if (err != 0 && !late)
      late.emplace(base::wrap("failed to register package",
                              base::sysError2("rename", tmpHost(*recordSlot_), fs_->host(recordSlot_->path), err)));
  }
  orphans.removeAll();
  finishInPlace();
  journal_->finish();
  if (late) return *late;
  // A signal that came during the renames waited for them; the run still
  // ends as a stopped one.
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  return {};
}

}  // namespace pkg::installer::detail

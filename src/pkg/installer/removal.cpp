#include "pkg/installer/detail/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/workers.h"
#include "pkg/installer/detail/journal.h"
#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

namespace {

// unlink, or rmdir for an empty folder: 0, or the reason it stays.
int unlinkIn(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return 0;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  int rmdirErr = errno;
  if (rmdirErr == ENOENT) return 0;
  // rmdir's reason matters only when the path is a folder.
  return rmdirErr == ENOTDIR ? unlinkErr : rmdirErr;
}

// A folder on the way that is gone, or is no folder, holds nothing to
// remove: 0 for that, else the reason.
int goneOrError(int folderErr) { return folderErr == ENOENT || folderErr == ENOTDIR ? 0 : folderErr; }

// Keeps the located paths whose drop mark is unset.
void dropMarked(Located& l, const std::vector<char>& drop) {
  size_t w = 0;
  for (size_t i = 0; i < l.paths.size(); ++i) {
    if (drop[i]) continue;
    l.paths[w] = l.paths[i];
    l.folderOf[w] = l.folderOf[i];
    l.index[w] = l.index[i];
    ++w;
  }
  l.paths.resize(w);
  l.folderOf.resize(w);
  l.index.resize(w);
}

// Drops the located paths another package lists too.
base::Status dropShared(const Records& db, std::string_view self, Folders& folders, Located& l) {
  std::vector<char> shared(l.paths.size(), 0);
  if (auto st = findOtherOwners(db, self, l, folders, [&](size_t i, const std::string&) { shared[i] = 1; }); !st)
    return st;
  dropMarked(l, shared);
  return {};
}

}  // namespace

Located locateAll(Folders& folders, const std::vector<std::string_view>& paths) {
  Located l;
  l.paths.reserve(paths.size());
  l.folderOf.reserve(paths.size());
  l.index.reserve(paths.size());
  // Folders reached by more than one spelling: only their paths can meet.
  std::map<std::pair<dev_t, ino_t>, const Folder*> firstText;
  std::unordered_set<const Folder*> aliased;
  for (size_t i = 0; i < paths.size(); ++i) {
    const Folder& f = folders.get(dirPart(paths[i]));
    if (f.err != 0) continue;
    auto [it, fresh] = firstText.try_emplace({f.dev, f.ino}, &f);
    if (!fresh && it->second != &f) {
      aliased.insert(&f);
      aliased.insert(it->second);
    }
    l.paths.push_back(paths[i]);
    l.folderOf.push_back(&f);
    l.index.push_back(static_cast<uint32_t>(i));
  }
  if (aliased.empty()) return l;
  std::unordered_set<std::string> seen;
  std::vector<char> again(l.paths.size(), 0);
  for (size_t i = 0; i < l.paths.size(); ++i) {
    if (!aliased.count(l.folderOf[i])) continue;
    again[i] = !seen.insert(l.folderOf[i]->placeKey(lastPart(l.paths[i]))).second;
  }
  dropMarked(l, again);
  return l;
}

std::vector<std::pair<size_t, base::Error>> removeLocated(const Folders& folders, const Located& located,
                                                          bool stopAtFailure) {
  constexpr size_t kChunk = 1024;
  const size_t n = located.paths.size();
  std::vector<std::vector<std::pair<size_t, base::Error>>> failures((n + kChunk - 1) / kChunk);
  auto run = [&](size_t chunk) {
    const Folder* open = nullptr;
    base::Fd dir;
    int dirErr = 0;
    for (size_t i = chunk * kChunk; i < std::min(n, (chunk + 1) * kChunk); ++i) {
      const Folder* f = located.folderOf[i];
      if (f != open) {
        dir.reset(folders.reopen(*f));
        dirErr = dir.valid() ? 0 : errno;
        open = f;
      }
      // A folder that is gone, or is another one now, holds nothing of ours.
      int err = dir.valid() ? unlinkIn(dir.get(), std::string(lastPart(located.paths[i]))) : goneOrError(dirErr);
      if (err == 0) continue;
      failures[chunk].emplace_back(i, base::sysError("remove", folders.fs().host(located.paths[i]), err));
      if (stopAtFailure) return;
    }
  };
  if (failures.size() <= 1) {
    for (size_t c = 0; c < failures.size(); ++c) run(c);
  } else {
    base::Workers removers(base::workerCount(8));
    for (size_t c = 0; c < failures.size(); ++c) {
      removers.submit([&run, c]() -> base::Status {
        run(c);
        return {};
      });
    }
    (void)removers.wait();
  }
  std::vector<std::pair<size_t, base::Error>> all;
  for (auto& f : failures) {
    for (auto& e : f) all.push_back(std::move(e));
  }
  return all;
}

namespace {

// One recorded package's removal, in its steps.
class Removal {
 public:
  Removal(const RootFs& fs, int dbFd, const std::string& dbHost, const std::string& name)
      : db_(fs, dbFd), dbFd_(dbFd), dbHost_(dbHost), name_(name), folders_(fs, Folders::Hold::kNone) {}

  // The record read, every path checked and located, and those another
  // package lists left out; nothing is touched yet.
  base::Status findFiles() {
    auto info = db_.read(name_);
    if (!info) return base::wrap("package not found", info.error());
    info_ = std::move(*info);
    checked_ = checkPaths(info_.Files);
    if (checked_.lexical.any())
      return base::wrap("failed to remove files", base::wrap("failed to remove file " + info_.Files[checked_.lexical.index()],
                                                             checked_.lexical.error()));
    // Located before the first goes: removing a link on the way to a later
    // path must not make that one be skipped.
    std::vector<std::string_view> paths;
    paths.reserve(checked_.paths.size());
    for (const auto& p : checked_.paths) paths.push_back(p.first);
    mine_ = locateAll(folders_, paths);
    if (auto st = dropShared(db_, name_, folders_, mine_); !st) return base::wrap("failed to remove files", st.error());
    return {};
  }

  // The record stays until its files are gone, so the journal needs only
  // the name: an interrupted removal is finished by doing it again.
  base::Status commitJournal() {
    auto j = Journal::begin(dbFd_, dbHost_, "remove", newTransactionId(), name_);
    if (!j) return base::wrap("failed to write the journal", j.error());
    journal_.emplace(std::move(*j));
    if (auto st = journal_->queueUnregister(name_); !st) return base::wrap("failed to write the journal", st.error());
    if (auto st = journal_->commit(); !st) return base::wrap("failed to write the journal", st.error());
    return {};
  }

  // The first failure in list order stops the removal; the record stays.
  base::Status removeFiles() {
    auto failures = removeLocated(folders_, mine_, /*stopAtFailure=*/true);
    if (failures.empty()) return {};
    const std::string& spelled = info_.Files[checked_.paths[mine_.index[failures.front().first]].second];
    return base::wrap("failed to remove files", base::wrap("failed to remove file " + spelled, failures.front().second));
  }

  base::Status unregisterPackage() {
    if (auto st = removeTreeAt(dbFd_, name_, base::path::join({dbHost_, name_})); !st)
      return base::wrap("failed to unregister package", st.error());
    return {};
  }

  void finishJournal() {
    if (journal_) journal_->finish();
  }

 private:
  Records db_;
  int dbFd_;
  const std::string& dbHost_;
  const std::string& name_;
  packager::PkgInfo info_;
  CheckedPaths checked_;
  Folders folders_;
  Located mine_;
  std::optional<Journal> journal_;
};

}  // namespace

base::Status removeRecorded(const RootFs& fs, int dbFd, const std::string& dbHost, const std::string& packageName,
                            bool withJournal) {
  if (auto st = packager::checkPackageName(packageName); !st) return base::wrap("package not found", st.error());
  Removal r(fs, dbFd, dbHost, packageName);
  if (auto st = r.findFiles(); !st) return st;
  if (auto st = base::interrupt::check(); !st) return st;
  if (withJournal) {
    if (auto st = r.commitJournal(); !st) return st;
  }
  // Committed: a signal from here on waits for the removal to finish.
  base::Status st = r.removeFiles();
  if (st) st = r.unregisterPackage();
  r.finishJournal();
  if (!st) return st;
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  return {};
}

base::Result<OldFiles> OldFiles::find(const RootFs& fs, const Records& db, const std::string& name,
                                      const Listing& fresh) {
  OldFiles o;
  o.folders_ = std::make_unique<Folders>(fs, Folders::Hold::kNone);
  // What the new record lists by the same spelling stays, and is dropped
  // as the old record is read: a large package's two lists are not held
  // side by side.
  packager::RecordParts keep{.dependencies = false};
  keep.keepFile = [&](std::string_view f) {
    if (packager::isCleanRecordPath(f)) return !fresh.lists(f);
    auto rel = packager::recordPath(f);
    return rel && !fresh.lists(*rel);
  };
  auto old = db.read(name, keep);
  if (!old) return o;
  std::unordered_set<std::string_view> queued;
  std::vector<std::string_view> candidates;
  for (auto& f : old->Files) {
    auto rel = packager::recordPath(f);
    if (!rel || queued.count(*rel)) continue;
    o.paths_.push_back(std::move(*rel));
    queued.insert(o.paths_.back());
    candidates.push_back(o.paths_.back());
  }
  old->Files = {};
  o.located_ = locateAll(*o.folders_, candidates);
  if (auto st = dropShared(db, name, *o.folders_, o.located_); !st) return st.error();
  return o;
}

void OldFiles::keepReached(const Listing& fresh) {
  if (located_.paths.empty()) return;
  std::unordered_set<std::string> places;
  places.reserve(fresh.slots.size());
  for (const auto& s : fresh.slots) places.insert(s.folder->placeKey(s.name()));
  std::vector<char> reached(located_.paths.size(), 0);
  for (size_t i = 0; i < located_.paths.size(); ++i)
    reached[i] = places.count(located_.folderOf[i]->placeKey(lastPart(located_.paths[i]))) != 0;
  dropMarked(located_, reached);
}

std::vector<std::string> OldFiles::journalPaths() const {
  std::vector<std::string> out;
  out.reserve(located_.paths.size());
  for (size_t i = 0; i < located_.paths.size(); ++i)
    out.push_back(folders_->pathOf(*located_.folderOf[i], lastPart(located_.paths[i])));
  return out;
}

void OldFiles::removeAll() const {
  if (located_.paths.empty()) return;
  // The upgrade is done whatever stays: every old file that can go goes,
  // and each one left is named.
  for (const auto& [i, e] : removeLocated(*folders_, located_, /*stopAtFailure=*/false))
    (void)base::writeErr(
        base::escapeControls("Warning: failed to remove old file " + std::string(located_.paths[i]) + ": " + e.message()) +
        "\n");
}

base::Status removeInRoot(Folders& folders, std::string_view rel) {
  const Folder& folder = folders.get(dirPart(rel));
  int err = folder.err == 0 ? unlinkIn(folder.dirFd(), std::string(lastPart(rel))) : goneOrError(folder.err);
  if (err == 0) return {};
  return base::sysError("remove", folders.fs().host(rel), err);
}

base::Status removeTreeAt(int dirFd, const std::string& name, const std::string& hostPath) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  if (e != EISDIR && e != EPERM) return base::sysError("unlinkat", hostPath, e);
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::sysError("unlinkat", hostPath, errno);
  base::Fd d(fd);
  auto entries = base::readDirSortedAt(fd, hostPath);
  if (!entries) return entries.error();
  for (const auto& ent : *entries) {
    if (auto st = removeTreeAt(fd, ent.name, hostPath + "/" + ent.name); !st) return st;
  }
  d.reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return base::sysError("unlinkat", hostPath, errno);
}

}  // namespace pkg::installer::detail

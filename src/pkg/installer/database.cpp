#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/tempfile.h"
#include "pkg/installer/detail/journal.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/names.h"
#include "pkg/installer/detail/removal.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/installer/detail/source.h"
#include "pkg/installer/installer.h"

namespace pkg::installer {

namespace {

using detail::RootFs;

// The root, or nothing when it does not exist (no root, no database).
base::Result<std::optional<RootFs>> openRoot(const std::string& root) {
  auto fs = RootFs::open(root.empty() ? "." : base::path::clean(root));
  if (fs) return std::optional<RootFs>(std::move(*fs));
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) return std::optional<RootFs>();
  return fs.error();
}

// The database folder inside the root as a listable descriptor, or -1 when
// it does not exist.
base::Result<int> openDatabase(const RootFs& fs) {
  int fd = fs.openRaw(detail::kDbRel, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return -1;
  return base::sysError(errno == ENOTDIR ? "readdirent" : "open", fs.host(detail::kDbRel), errno);
}

// Whether cleaning would leave p as it is (a quick test that may say no
// to some clean paths, which are then simply cleaned).
bool looksClean(std::string_view p) {
  return !p.empty() && p[0] != '/' && p[0] != '.' && p.back() != '/' && p.find("//") == std::string_view::npos &&
         p.find("/.") == std::string_view::npos;
}

// The identity of the folder rel inside the root.
std::optional<std::pair<dev_t, ino_t>> folderId(const RootFs& fs, std::string_view rel) {
  base::Fd d(fs.openRaw(rel, O_PATH | O_DIRECTORY));
  struct stat st;
  if (!d.valid() || ::fstat(d.get(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// Entry checks of a stored record, as installation checked them.
base::Result<std::string> removablePath(const std::string& entry) {
  if (looksClean(entry) && entry.find('\0') == std::string::npos && !entry.starts_with("..")) return entry;
  std::string cleaned = base::path::clean(entry);
  std::string rel = detail::entryPath(cleaned);
  if (cleaned.starts_with("..") || rel.empty() || entry.find('\0') != std::string::npos)
    return base::Error("failed to remove file " + entry + ": invalid file path: " + cleaned);
  return rel;
}

}  // namespace

base::Result<std::vector<std::string>> Installer::ListInstalled() const {
  auto fs = openRoot(rootDir_);
  if (!fs) return base::wrap("failed to read package database", fs.error());
  if (!fs->has_value()) return std::vector<std::string>{};
  auto db = openDatabase(**fs);
  if (!db) return base::wrap("failed to read package database", db.error());
  if (*db < 0) return std::vector<std::string>{};
  base::Fd owned(*db);
  auto entries = base::readDirSortedAt(*db, pkgDB_);
  if (!entries) return base::wrap("failed to read package database", entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.isDir) names.push_back(std::move(e.name));
  }
  return names;
}

base::Result<packager::PkgInfo> Installer::GetPackageInfo(const std::string& packageName) const {
  return getPackageInfo(packageName);
}

base::Result<packager::PkgInfo> Installer::getPackageInfo(const std::string& packageName) const {
  if (auto st = detail::checkPackageName(packageName); !st) return st.error();
  const std::string path = base::path::join({pkgDB_, packageName, ".pkginfo"});
  auto fs = openRoot(rootDir_);
  if (!fs) return fs.error();
  if (!fs->has_value()) return base::sysError("open", path, ENOENT);
  // The package's folder itself, never a link standing in the database.
  const std::string rel = std::string(detail::kDbRel) + "/" + packageName;
  base::Fd db((*fs)->openRaw(detail::kDbRel, O_PATH | O_DIRECTORY));
  if (!db.valid()) return base::sysError("open", path, errno);
  base::Fd dir(::openat(db.get(), packageName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::sysError("open", path, errno == ELOOP ? ENOTDIR : errno);
  return packager::readPkgInfoAt(dir.get(), ".pkginfo", path);
}

base::Status Installer::Remove(const std::string& packageName) {
  base::interrupt::Guard guard;
  if (auto st = detail::checkPackageName(packageName); !st) return base::wrap("package not found", st.error());
  auto fsOpt = openRoot(rootDir_);
  if (!fsOpt) return base::wrap("package not found", fsOpt.error());
  if (!fsOpt->has_value()) return base::wrap("package not found", getPackageInfo(packageName).error());
  const RootFs& fs = **fsOpt;
  auto lock = detail::DbLock::acquire(fs, /*create=*/false);
  if (!lock) return base::wrap("failed to lock the package database", lock.error());
  if (!lock->held()) return base::wrap("package not found", getPackageInfo(packageName).error());
  (void)detail::recoverJournal(fs, lock->dbFd());
  return detail::removeRecorded(fs, lock->dbFd(), pkgDB_, packageName, /*withJournal=*/true);
}

namespace detail {

base::Status removeRecorded(const RootFs& fs, int dbFd, const std::string& dbHost, const std::string& packageName,
                            bool withJournal) {
  if (auto st = checkPackageName(packageName); !st) return base::wrap("package not found", st.error());
  const std::string recordPath = base::path::join({dbHost, packageName, ".pkginfo"});
  base::Fd pkgDir(::openat(dbFd, packageName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pkgDir.valid()) return base::wrap("package not found", base::sysError("open", recordPath, errno == ELOOP ? ENOTDIR : errno));
  auto info = packager::readPkgInfoAt(pkgDir.get(), ".pkginfo", recordPath);
  if (!info) return base::wrap("package not found", info.error());
  pkgDir.reset();

  // Every entry is checked before anything is deleted.
  std::vector<std::string> targets;  // cleaned, each once
  std::vector<const std::string*> spelled;  // as the record spells it
  {
    std::vector<std::pair<std::string, uint32_t>> all;
    all.reserve(info->Files.size());
    for (size_t i = 0; i < info->Files.size(); ++i) {
      auto rel = removablePath(info->Files[i]);
      if (!rel) return base::wrap("failed to remove files", rel.error());
      all.emplace_back(std::move(*rel), static_cast<uint32_t>(i));
    }
    // Each path once, at its first place in the list.
    std::vector<uint32_t> order(all.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return all[a].first < all[b].first; });
    std::vector<char> dup(all.size(), 0);
    for (size_t k = 1; k < order.size(); ++k) dup[order[k]] = all[order[k]].first == all[order[k - 1]].first;
    for (size_t k = 0; k < all.size(); ++k) {
      if (dup[k]) continue;
      targets.push_back(std::move(all[k].first));
      spelled.push_back(&info->Files[all[k].second]);
    }
  }
  // Paths another installed package lists stay: every other record is
  // read, and each of its paths looked up among ours.
  std::unordered_map<std::string_view, size_t> mine;
  std::unordered_set<std::string_view> names;
  std::vector<char> keep(targets.size(), 0);
  auto know = [&] {
    if (!mine.empty() || targets.empty()) return;
    mine.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) mine.emplace(targets[i], i);
    for (const auto& t : targets) names.insert(detail::lastPart(t));
  };
  // Their paths with a last element one of ours has, which might reach
  // that one through a link (lib64 and lib, say).
  std::vector<std::string> meetable;
  {
    auto entries = base::readDirSortedAt(dbFd, dbHost);
    if (!entries) return base::wrap("failed to remove files", base::wrap("failed to read package database", entries.error()));
    for (const auto& e : *entries) {
      if (!e.isDir || e.name == packageName) continue;
      base::Fd dir(::openat(dbFd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) continue;
      auto other = packager::readPkgInfoAt(dir.get(), ".pkginfo", dbHost + "/" + e.name + "/.pkginfo");
      if (!other) {
        if (other.error().code() == ENOENT) continue;
        return base::wrap("failed to remove files",
                          base::wrap("failed to read package database", base::wrap("record of " + e.name, other.error())));
      }
      know();
      std::string cleaned;
      for (const auto& f : other->Files) {
        std::string_view v = f;
        if (!looksClean(f)) {
          cleaned = detail::entryPath(f);
          v = cleaned;
        }
        if (v.empty()) continue;
        if (auto it = mine.find(v); it != mine.end()) {
          keep[it->second] = 1;
        } else if (names.count(detail::lastPart(v))) {
          meetable.emplace_back(v);
        }
      }
    }
  }
  if (!meetable.empty()) {
    // Compared by the folder each reaches, resolved in the root once per folder.
    std::unordered_map<std::string, size_t> ours;
    std::unordered_set<std::string> ourDirs;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (keep[i]) continue;
      auto id = folderId(fs, detail::dirPart(targets[i]));
      if (!id) continue;
      ours.emplace(detail::placeKey(id->first, id->second, detail::lastPart(targets[i])), i);
      ourDirs.insert(detail::placeKey(id->first, id->second, ""));
    }
    std::unordered_map<std::string_view, std::optional<std::pair<dev_t, ino_t>>> ids;
    for (const auto& f : meetable) {
      auto [it, fresh] = ids.try_emplace(detail::dirPart(f));
      if (fresh) it->second = folderId(fs, it->first);
      if (!it->second || !ourDirs.count(detail::placeKey(it->second->first, it->second->second, ""))) continue;
      if (auto o = ours.find(detail::placeKey(it->second->first, it->second->second, detail::lastPart(f)));
          o != ours.end())
        keep[o->second] = 1;
    }
  }
  if (auto st = base::interrupt::check(); !st) return st;

  // The record stays until its files are gone, so the journal needs only
  // the name: an interrupted removal is finished by doing it again.
  std::optional<detail::Journal> journal;
  if (withJournal) {
    auto j = detail::Journal::begin(dbFd, dbHost, "remove", detail::newTransactionId(), packageName);
    if (!j) return base::wrap("failed to write the journal", j.error());
    journal.emplace(std::move(*j));
    if (auto st = journal->queueUnregister(packageName); !st) return base::wrap("failed to write the journal", st.error());
    if (auto st = journal->commit(); !st) return base::wrap("failed to write the journal", st.error());
  }

  // Committed: a signal from here on waits for the removal to finish.
  std::vector<std::string_view> doomed;
  std::vector<size_t> from;  // each one's place in targets
  for (size_t i = 0; i < targets.size(); ++i) {
    if (keep[i]) continue;
    doomed.push_back(targets[i]);
    from.push_back(i);
  }
  if (auto failed = detail::removeManyInRoot(fs, doomed)) {
    if (journal) journal->finish();
    return base::wrap("failed to remove files",
                      base::wrap("failed to remove file " + *spelled[from[failed->first]], failed->second));
  }
  if (auto st = detail::removeTreeAt(dbFd, packageName, base::path::join({dbHost, packageName})); !st) {
    if (journal) journal->finish();
    return base::wrap("failed to unregister package", st.error());
  }
  if (journal) journal->finish();
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  return {};
}

}  // namespace detail

base::Status Installer::removeFiles(const packager::PkgInfo& pkgInfo) const {
  std::vector<std::string> targets;
  for (const auto& entry : pkgInfo.Files) {
    auto rel = removablePath(entry);
    if (!rel) return rel.error();
    targets.push_back(std::move(*rel));
  }
  auto fs = openRoot(rootDir_);
  if (!fs) return fs.error();
  if (!fs->has_value()) return {};
  detail::DirCache dirs;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (auto st = detail::removeInRoot(**fs, dirs, targets[i]); !st)
      return base::wrap("failed to remove file " + pkgInfo.Files[i], st.error());
  }
  return {};
}

base::Status Installer::unregisterPackage(const std::string& packageName) const {
  if (auto st = detail::checkPackageName(packageName); !st) return st;
  auto fs = openRoot(rootDir_);
  if (!fs) return fs.error();
  if (!fs->has_value()) return {};
  base::Fd db((*fs)->openRaw(detail::kDbRel, O_PATH | O_DIRECTORY));
  if (!db.valid()) return errno == ENOENT ? base::Status() : base::Status(base::sysError("open", pkgDB_, errno));
  return detail::removeTreeAt(db.get(), packageName, base::path::join({pkgDB_, packageName}));
}

base::Status Installer::registerPackage(const packager::PkgInfo& pkgInfo) const {
  if (auto st = detail::checkPackageName(pkgInfo.Name); !st) return st;
  auto fs = RootFs::open(rootDir_.empty() ? "." : base::path::clean(rootDir_));
  if (!fs) return base::wrap("failed to create package database directory", fs.error());
  const std::string rel = std::string(detail::kDbRel) + "/" + pkgInfo.Name;
  auto dir = fs->makeDirs(rel, 0755, nullptr);
  if (!dir) return base::wrap("failed to create package database directory", dir.error());
  // The new record goes beside the old one and replaces it in one rename,
  // so a failed write leaves the previous record whole.
  const std::string tmp = detail::tempName(detail::newTransactionId(), 0);
  auto out = base::TempFile::createAt(dir->get(), tmp, fs->host(rel + "/" + tmp), 0666);
  if (!out) return out.error();
  if (auto st = base::writeAll(out->fd(), packager::formatPkgInfo(pkgInfo), out->path()); !st) return st;
  if (auto st = out->sync(); !st) return st;
  return out->commit(".pkginfo", fs->host(rel + "/.pkginfo"));
}

}  // namespace pkg::installer

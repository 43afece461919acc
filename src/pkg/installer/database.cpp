#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/installer.h"
#include "pkg/installer/names.h"
#include "pkg/installer/rootfs.h"
#include "pkg/installer/source.h"
#include "pkg/installer/txn.h"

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

// Entry checks of a stored record, as installation checked them.
base::Result<std::string> removablePath(const std::string& entry) {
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
  if (lock->held()) (void)detail::recoverJournal(fs, lock->dbFd());

  auto info = getPackageInfo(packageName);
  if (!info) return base::wrap("package not found", info.error());

  // Every entry is checked before anything is deleted.
  std::vector<std::string> targets;  // cleaned, each once
  std::vector<const std::string*> spelled;  // as the record spells it
  std::unordered_set<std::string> queued;
  for (const auto& entry : info->Files) {
    auto rel = removablePath(entry);
    if (!rel) return base::wrap("failed to remove files", rel.error());
    if (queued.insert(*rel).second) {
      targets.push_back(std::move(*rel));
      spelled.push_back(&entry);
    }
  }
  // Paths another installed package lists stay.
  std::unordered_set<std::string> shared;
  if (lock->held()) {
    const std::string dbHost = fs.host(detail::kDbRel);
    auto entries = base::readDirSortedAt(lock->dbFd(), dbHost);
    if (!entries) return base::wrap("failed to remove files", base::wrap("failed to read package database", entries.error()));
    for (const auto& e : *entries) {
      if (!e.isDir || e.name == packageName) continue;
      base::Fd dir(::openat(lock->dbFd(), e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) continue;
      auto other = packager::readPkgInfoAt(dir.get(), ".pkginfo", dbHost + "/" + e.name + "/.pkginfo");
      if (!other) {
        struct stat st;
        if (::fstatat(dir.get(), ".pkginfo", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        return base::wrap("failed to remove files",
                          base::wrap("failed to read package database", base::wrap("record of " + e.name, other.error())));
      }
      for (const auto& f : other->Files) {
        std::string rel = detail::entryPath(f);
        if (!rel.empty()) shared.insert(std::move(rel));
      }
    }
  }
  // A path that reaches another package's file through a link (lib64 and
  // lib, say) is that file.
  // Only paths with a last element that one of ours has can be one.
  if (!shared.empty()) {
    std::unordered_set<std::string_view> names;
    for (const auto& t : targets) names.insert(detail::lastPart(t));
    std::unordered_set<std::string> places;
    detail::DirCache dirs;
    for (const auto& f : shared) {
      if (!names.count(detail::lastPart(f))) continue;
      if (auto place = detail::placeOf(fs, dirs, f)) places.insert(std::move(*place));
    }
    if (!places.empty()) {
      std::vector<std::string> aliases;
      for (const auto& t : targets) {
        if (shared.count(t)) continue;
        if (auto place = detail::placeOf(fs, dirs, t); place && places.count(*place)) aliases.push_back(t);
      }
      for (auto& a : aliases) shared.insert(std::move(a));
    }
  }
  if (auto st = base::interrupt::check(); !st) return st;

  std::optional<detail::Journal> journal;
  if (lock->held()) {
    auto j = detail::Journal::begin(lock->dbFd(), fs.host(detail::kDbRel), "remove", detail::newTransactionId(),
                                    packageName);
    if (!j) return base::wrap("failed to write the journal", j.error());
    journal.emplace(std::move(*j));
    for (const auto& t : targets) {
      if (shared.count(t)) continue;
      if (auto st = journal->queueRemove(t); !st) return base::wrap("failed to write the journal", st.error());
    }
    if (auto st = journal->queueUnregister(packageName); !st) return base::wrap("failed to write the journal", st.error());
    if (auto st = journal->commit(); !st) return base::wrap("failed to write the journal", st.error());
  }

  // Committed: a signal from here on waits for the removal to finish.
  std::vector<std::string_view> doomed;
  std::vector<size_t> from;  // each one's place in targets
  for (size_t i = 0; i < targets.size(); ++i) {
    if (shared.count(targets[i])) continue;
    doomed.push_back(targets[i]);
    from.push_back(i);
  }
  if (auto failed = detail::removeManyInRoot(fs, doomed)) {
    if (journal) journal->finish();
    return base::wrap("failed to remove files",
                      base::wrap("failed to remove file " + *spelled[from[failed->first]], failed->second));
  }
  if (lock->held()) {
    if (auto st = detail::removeTreeAt(lock->dbFd(), packageName, base::path::join({pkgDB_, packageName})); !st) {
      if (journal) journal->finish();
      return base::wrap("failed to unregister package", st.error());
    }
  }
  if (journal) journal->finish();
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  return {};
}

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
  const std::string tmpHost = fs->host(rel + "/" + tmp);
  int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::sysError("open", tmpHost, errno);
  base::Fd out(fd);
  auto st = base::writeAll(fd, packager::formatPkgInfo(pkgInfo), tmpHost);
  if (st && ::fsync(fd) != 0) st = base::sysError("fsync", tmpHost, errno);
  if (st && ::renameat(dir->get(), tmp.c_str(), dir->get(), ".pkginfo") != 0)
    st = base::sysError2("rename", tmpHost, fs->host(rel + "/.pkginfo"), errno);
  if (!st) (void)::unlinkat(dir->get(), tmp.c_str(), 0);
  return st;
}

}  // namespace pkg::installer

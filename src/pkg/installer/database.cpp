/*
 * Lists, reads, removes and registers packages in the database folder kept inside the installer's
 * root. Each operation opens the root anew from rootDir_ and reaches the database through
 * descriptors opened inside it, so no open state passes between calls. Listing treats a missing
 * root or database as empty, while reading and removal report it as a package that cannot be
 * found. Removal alone takes the database lock here, and it settles a leftover journal before it
 * touches the package.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/tempfile.h"
#include "pkg/installer/detail/journal.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/removal.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/installer/detail/records.h"
#include "pkg/installer/installer.h"
#include "pkg/packager/contract.h"

namespace pkg::installer {

namespace {

using detail::RootFs;

// The root, or nothing when it does not exist (no root, no database).
base::Result<std::optional<RootFs>> openRoot(const std::string& root) {
  // An empty root stands for the current directory.
  auto fs = RootFs::open(root.empty() ? "." : base::path::clean(root));
  if (fs) return std::optional<RootFs>(std::move(*fs));
  struct stat st;
  // A second look at the path tells absence from other failures: ENOENT gives the empty optional,
  // while a root that is there but cannot be opened keeps the error of the open.
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) return std::optional<RootFs>();
  return fs.error();
}

// The database folder inside the root as a listable descriptor, or -1 when
// it does not exist.
base::Result<int> openDatabase(const RootFs& fs) {
  int fd = fs.openRaw(detail::kDbRel, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return fd;
  // Absence is a success holding -1, so callers must test the value as well as the result before
  // using it as a descriptor.
  if (errno == ENOENT) return -1;
  return base::sysError(errno == ENOTDIR ? "readdirent" : "open", fs.host(detail::kDbRel), errno);
}

}  // namespace

base::Result<std::vector<std::string>> Installer::ListInstalled() const {
  auto fs = openRoot(rootDir_);
  if (!fs) return base::wrap("failed to read package database", fs.error());
  if (!fs->has_value()) return std::vector<std::string>{};
  auto db = openDatabase(**fs);
  if (!db) return base::wrap("failed to read package database", db.error());
  if (*db < 0) return std::vector<std::string>{};
  // Takes ownership only after the -1 case is gone; from here every return closes the descriptor.
  base::Fd owned(*db);
  auto entries = base::readDirSortedAt(*db, pkgDB_);
  if (!entries) return base::wrap("failed to read package database", entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    // Only folders stand for packages, which keeps the lock file and the journal out of the list.
    // The record inside is not looked at.
    if (e.isDir) names.push_back(std::move(e.name));
  }
  return names;
}

base::Result<packager::PkgInfo> Installer::GetPackageInfo(const std::string& packageName) const {
  return getPackageInfo(packageName);
}

base::Result<packager::PkgInfo> Installer::getPackageInfo(const std::string& packageName) const {
  // The name becomes a path element below, so it is checked before anything is opened.
  if (auto st = packager::checkPackageName(packageName); !st) return st.error();
  auto fs = openRoot(rootDir_);
  if (!fs) return fs.error();
  const std::string path = base::path::join({pkgDB_, packageName, packager::kRecordName});
  // Without a root, the error is the one that opening a missing record would give.
  if (!fs->has_value()) return base::sysError("open", path, ENOENT);
  base::Fd db((*fs)->openRaw(detail::kDbRel, O_PATH | O_DIRECTORY));
  if (!db.valid()) return base::sysError("open", path, errno);
  return detail::Records(**fs, db.get()).read(packageName);
}

base::Status Installer::Remove(const std::string& packageName) {
  // Declared first, so it is destroyed last, after the lock has been released.
  base::interrupt::Guard guard;
  if (auto st = packager::checkPackageName(packageName); !st) return base::wrap("package not found", st.error());
  auto fsOpt = openRoot(rootDir_);
  if (!fsOpt) return base::wrap("package not found", fsOpt.error());
  // Called for its error alone, so the message names the record that could not be opened.
  if (!fsOpt->has_value()) return base::wrap("package not found", getPackageInfo(packageName).error());
  const RootFs& fs = **fsOpt;
  auto lock = detail::DbLock::acquire(fs, /*create=*/false);
  if (!lock) return base::wrap("failed to lock the package database", lock.error());
  // With create unset, a lock not held means there is no database, hence no package to remove.
  if (!lock->held()) return base::wrap("package not found", getPackageInfo(packageName).error());
  // Must run under the lock and before the removal: an interrupted run may have left this
  // package's files or record half changed. If recovery fails, nothing is removed.
  if (auto st = detail::recoverJournal(fs, lock->dbFd()); !st) return st;
  return detail::removeRecorded(fs, lock->dbFd(), pkgDB_, packageName, /*withJournal=*/true);
}

base::Status Installer::registerPackage(const packager::PkgInfo& pkgInfo) const {
  if (auto st = packager::checkPackageName(pkgInfo.Name); !st) return st;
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
  // Synced before the rename, so that after a crash the record's name does not lead to contents
  // that never reached the disk.
  if (auto st = out->sync(); !st) return st;
  return out->commit(".pkginfo", fs->host(rel + "/.pkginfo"));
}

}  // namespace pkg::installer

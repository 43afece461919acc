#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/installer.h"
#include "pkg/installer/names.h"

namespace pkg::installer {

namespace {

// Removes a file, a link (never what it leads to) or an empty directory;
// a missing path counts as removed.
base::Status removeOne(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  if (rmdirErr == ENOENT) return {};
  // rmdir's reason matters only when the path is a directory.
  return base::sysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace

base::Result<std::vector<std::string>> Installer::ListInstalled() const {
  struct stat st;
  if (::stat(pkgDB_.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  auto entries = base::readDirSorted(pkgDB_);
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
  return packager::readPkgInfoFromFile(base::path::join({pkgDB_, packageName, ".pkginfo"}));
}

base::Status Installer::Remove(const std::string& packageName) {
  auto info = getPackageInfo(packageName);
  if (!info) return base::wrap("package not found", info.error());
  if (auto st = removeFiles(*info); !st) return base::wrap("failed to remove files", st.error());
  if (auto st = unregisterPackage(packageName); !st) return base::wrap("failed to unregister package", st.error());
  return {};
}

base::Status Installer::removeFiles(const packager::PkgInfo& pkgInfo) const {
  for (const auto& entry : pkgInfo.Files) {
    // Cleaned before joining, as installation placed it: joined raw, an
    // entry such as /usr/../../x would climb out of the root.
    std::string cleaned = base::path::clean(entry);
    // Installation never records such entries; removing them could reach
    // outside the root or the root itself.
    if (cleaned.starts_with("..") || cleaned == "." || cleaned == "/" || entry.find('\0') != std::string::npos) {
      return base::Error("failed to remove file " + entry + ": invalid file path: " + cleaned);
    }
    if (auto st = removeOne(base::path::join({rootDir_, cleaned})); !st) {
      return base::wrap("failed to remove file " + entry, st.error());
    }
  }
  return {};
}

base::Status Installer::unregisterPackage(const std::string& packageName) const {
  if (auto st = detail::checkPackageName(packageName); !st) return st;
  return base::removeAll(base::path::join({pkgDB_, packageName}));
}

}  // namespace pkg::installer

#include "pkg/installer/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/names.h"
#include "pkg/installer/replace.h"
#include "pkg/packager/unpack_dir.h"

namespace pkg::installer {

namespace {

// A payload file must be the package's own: reached through a linked
// directory, the "file" would be whatever the link leads to, the host's
// files included. The unpacker never places an entry through a link, so
// only such paths are refused. Checked directories are remembered.
base::Status checkNoLinkOnTheWay(const std::string& tmpDir, const std::string& cleaned, const std::string& src,
                                 std::unordered_set<std::string>& checked) {
  std::string cur = tmpDir;
  size_t pos = 0;
  while (pos < cleaned.size()) {
    size_t slash = cleaned.find('/', pos);
    if (slash == std::string::npos) break;  // the last element is copyFile's business
    if (slash > pos) {
      cur += '/';
      cur.append(cleaned, pos, slash - pos);
      if (!checked.count(cur)) {
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0) return {};  // copyFile reports the missing source
        if (S_ISLNK(st.st_mode)) return base::Error("open " + src + ": path runs through symbolic link " + cur);
        checked.insert(cur);
      }
    }
    pos = slash + 1;
  }
  return {};
}

}  // namespace

Installer::Installer(std::string rootDir)
    : rootDir_(std::move(rootDir)), pkgDB_(base::path::join({rootDir_, "var", "lib", "pkgdb"})) {}

base::Status Installer::Install(const std::string& packagePath) {
  auto tmp = packager::detail::UnpackDir::create("install-");
  if (!tmp) return base::wrap("failed to create temp directory", tmp.error());

  auto packager = packager::NewPackager(rootDir_);
  if (auto st = packager.Extract(packagePath, tmp->path()); !st) return base::wrap("failed to extract package", st.error());
  auto info = packager.ReadPkgInfo(packagePath);
  if (!info) return base::wrap("failed to read package info", info.error());
  if (auto st = checkDependencies(info->Dependencies); !st) return base::wrap("dependency check failed", st.error());
  if (auto st = installFiles(tmp->path(), *info); !st) return base::wrap("failed to install files", st.error());
  if (auto st = registerPackage(*info); !st) return base::wrap("failed to register package", st.error());
  return {};
}

base::Status Installer::checkDependencies(const std::vector<std::string>& deps) const {
  auto installed = ListInstalled();
  if (!installed) return installed.error();
  for (const auto& dep : deps) {
    if (std::find(installed->begin(), installed->end(), dep) == installed->end()) {
      return base::Error("dependency not installed: " + dep);
    }
  }
  return {};
}

base::Status Installer::installFiles(const std::string& tmpDirArg, const packager::PkgInfo& pkgInfo) {
  if (tmpDirArg.empty()) return base::Error("temporary directory cannot be empty");
  if (rootDir_.empty()) return base::Error("root directory cannot be empty");
  std::string tmpDir = base::path::clean(tmpDirArg);
  rootDir_ = base::path::clean(rootDir_);
  if (auto st = base::mkdirAll(rootDir_, 0755); !st) {
    return base::wrap("failed to create root directory " + rootDir_, st.error());
  }

  std::unordered_set<std::string> checkedDirs;
  for (const auto& entry : pkgInfo.Files) {
    if (entry.empty()) return base::Error("file path cannot be empty");
    if (entry.find('\0') != std::string::npos) return base::Error("file path contains a NUL byte: " + base::quote(entry));
    std::string cleaned = base::path::clean(entry);
    if (cleaned.starts_with("..")) return base::Error("invalid file path: " + cleaned);
    std::string src = base::path::join({tmpDir, cleaned});
    std::string dst = base::path::join({rootDir_, cleaned});
    std::string parent = base::path::dir(dst);
    if (auto st = base::mkdirAll(parent, 0755); !st) return base::wrap("failed to create directory " + parent, st.error());
    auto st = checkNoLinkOnTheWay(tmpDir, cleaned, src, checkedDirs);
    if (st) st = copyFile(src, dst, rootDir_);
    if (!st) return base::wrap("failed to copy file " + cleaned, st.error());
  }
  return {};
}

base::Status Installer::registerPackage(const packager::PkgInfo& pkgInfo) const {
  if (auto st = detail::checkPackageName(pkgInfo.Name); !st) return st;
  std::string pkgDir = base::path::join({pkgDB_, pkgInfo.Name});
  if (auto st = base::mkdirAll(pkgDir, 0755); !st) return base::wrap("failed to create package database directory", st.error());

  // The new record goes beside the old one and replaces it in one rename,
  // so a failed write leaves the previous record whole.
  auto tmp = detail::TempFile::create(pkgDir, 0666);
  if (!tmp) return tmp.error();
  if (auto st = base::writeAll(tmp->fd(), packager::formatPkgInfo(pkgInfo), tmp->path()); !st) return st;
  if (::fsync(tmp->fd()) != 0) return base::sysError("fsync", tmp->path(), errno);
  return tmp->commit(base::path::join({pkgDir, ".pkginfo"}));
}

}  // namespace pkg::installer

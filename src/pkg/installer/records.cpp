#include "pkg/installer/detail/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "pkg/installer/detail/source.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/packager/packager.h"

namespace pkg::installer::detail {

base::Result<OtherRecords> readOtherRecords(const RootFs& fs, int dbFd, const std::string& self, bool withFiles) {
  OtherRecords o;
  struct stat st;
  if (::fstat(dbFd, &st) == 0) o.dirs.add(st);
  const std::string dbHost = fs.host(kDbRel);
  auto entries = base::readDirSortedAt(dbFd, dbHost);
  if (!entries) return base::wrap("failed to read package database", entries.error());
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    int fd = ::openat(dbFd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    base::Fd pkgDir(fd);
    if (::fstat(fd, &st) == 0) o.dirs.add(st);
    if (!withFiles || e.name == self) continue;
    const std::string path = dbHost + "/" + e.name + "/.pkginfo";
    auto info = packager::readPkgInfoAt(fd, ".pkginfo", path);
    if (!info) {
      // A folder without a record lists nothing; any other failure hides
      // what the package owns, and guessing could delete its files.
      if (info.error().code() == ENOENT) continue;
      return base::wrap("failed to read package database", base::wrap("record of " + e.name, info.error()));
    }
    for (const auto& f : info->Files) {
      std::string rel = entryPath(f);
      if (!rel.empty()) o.files.insert(std::move(rel));
    }
  }
  return o;
}

}  // namespace pkg::installer::detail

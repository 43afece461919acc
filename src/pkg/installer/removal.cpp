#include "pkg/installer/detail/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/syserr.h"
#include "base/workers.h"

namespace pkg::installer::detail {

int DirCache::get(const RootFs& fs, std::string_view rel) {
  if (!known_ || rel != rel_) {
    int fd = fs.openRaw(rel, O_PATH | O_DIRECTORY);
    err_ = fd < 0 ? errno : 0;
    fd_.reset(fd);
    rel_.assign(rel);
    known_ = true;
  }
  return fd_.get();
}

std::string placeKey(dev_t dev, ino_t ino, std::string_view name) {
  std::string k = std::to_string(dev) + ":" + std::to_string(ino) + "/";
  k.append(name);
  return k;
}

std::optional<std::string> placeOf(const RootFs& fs, DirCache& dirs, std::string_view rel) {
  int d = dirs.get(fs, dirPart(rel));
  struct stat st;
  if (d < 0 || ::fstat(d, &st) != 0) return std::nullopt;
  return placeKey(st.st_dev, st.st_ino, lastPart(rel));
}

base::Status removeInRoot(const RootFs& fs, DirCache& dirs, std::string_view rel) {
  std::string name(lastPart(rel));
  int d = dirs.get(fs, dirPart(rel));
  if (d < 0) {
    // A folder on the way that is gone, or is no folder, holds nothing to remove.
    int e = dirs.lastErrno();
    if (e == ENOENT || e == ENOTDIR) return {};
    return base::sysError("remove", fs.host(rel), e);
  }
  if (::unlinkat(d, name.c_str(), 0) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  if (::unlinkat(d, name.c_str(), AT_REMOVEDIR) == 0) return {};
  int rmdirErr = errno;
  if (rmdirErr == ENOENT) return {};
  // rmdir's reason matters only when the path is a folder.
  return base::sysError("remove", fs.host(rel), rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

std::optional<std::pair<size_t, base::Error>> removeManyInRoot(const RootFs& fs,
                                                               const std::vector<std::string_view>& paths) {
  constexpr size_t kChunk = 1024;
  std::vector<std::optional<std::pair<size_t, base::Error>>> failures((paths.size() + kChunk - 1) / kChunk);
  auto run = [&](size_t chunk) {
    DirCache dirs;
    for (size_t i = chunk * kChunk; i < std::min(paths.size(), (chunk + 1) * kChunk); ++i) {
      if (auto st = removeInRoot(fs, dirs, paths[i]); !st) {
        failures[chunk].emplace(i, st.error());
        return;
      }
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
  for (auto& f : failures) {
    if (f) return std::move(f);
  }
  return std::nullopt;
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

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/syserr.h"
#include "pkg/builder/detail/pipeline.h"

namespace pkg::builder::detail {

namespace {

// Every name is taken relative to a descriptor opened without following a
// link, so neither a link in the tree nor one swapped in while we work
// leads the removal anywhere else.
base::Result<base::Fd> openDirNoFollow(int parent, const char* name, const std::string& path) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A link reads as "not a directory" here; say what open says of a link
    // it was told not to follow.
    struct stat st;
    if (err == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    return base::sysError("open", path, err);
  }
  return base::Fd(fd);
}

base::Result<std::vector<std::string>> namesIn(const base::Fd& dir, const std::string& path) {
  // fdopendir takes the descriptor it is given; ours stays open.
  const int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::sysError("readdirent", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return base::sysError("readdirent", path, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::sysError("readdirent", path, err);
  return names;
}

base::Status emptyAt(const base::Fd& dir, const std::string& path) {
  auto names = namesIn(dir, path);
  if (!names) return names.error();
  for (const auto& name : *names) {
    const std::string sub = path + "/" + name;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::sysError("lstat", sub, errno);
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      auto child = openDirNoFollow(dir.get(), name.c_str(), sub);
      if (!child) return child.error();
      if (auto e = emptyAt(*child, sub); !e) return e;
      flags = AT_REMOVEDIR;
    }
    if (::unlinkat(dir.get(), name.c_str(), flags) != 0 && errno != ENOENT) return base::sysError("unlinkat", sub, errno);
  }
  return {};
}

}  // namespace

base::Status emptyDirectory(const std::string& dir) {
  auto fd = openDirNoFollow(AT_FDCWD, dir.c_str(), dir);
  if (!fd) return fd.error();
  return emptyAt(*fd, dir);
}

}  // namespace pkg::builder::detail

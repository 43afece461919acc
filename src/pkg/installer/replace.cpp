#include "pkg/installer/detail/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"

namespace pkg::installer::detail {

namespace {

constexpr int kAttempts = 10000;

std::string tempName(const std::string& dir) {
  std::string name = dir;
  if (name.empty() || name.back() != '/') name += '/';
  return name + ".pkg-" + base::randomDigits();
}

}  // namespace

std::string physicalDir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(p.substr(0, i));
}

base::Result<TempFile> TempFile::create(const std::string& dir, mode_t mode) {
  std::string name;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    name = tempName(dir);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(base::Fd(fd), name);
    if (errno == EINTR) continue;
    if (errno != EEXIST) return base::sysError("open", name, errno);
  }
  return base::sysError("open", name, EEXIST);
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) { o.path_.clear(); }

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status TempFile::commit(const std::string& dst) {
  // close(2) releases the descriptor even when it reports an error.
  if (::close(fd_.release()) != 0 && errno != EINTR) return base::sysError("close", path_, errno);
  if (::rename(path_.c_str(), dst.c_str()) != 0) return base::sysError2("rename", path_, dst, errno);
  path_.clear();
  return {};
}

base::Status replaceWithSymlink(const std::string& target, const std::string& dst) {
  std::string dir = physicalDir(dst);
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = tempName(dir);
    if (::symlink(target.c_str(), name.c_str()) == 0) break;
    if (errno != EEXIST || attempt + 1 >= kAttempts) return base::sysError2("symlink", target, name, errno);
  }
  if (::rename(name.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return base::sysError2("rename", name, dst, e);
  }
  return {};
}

}  // namespace pkg::installer::detail

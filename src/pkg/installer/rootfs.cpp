#include "pkg/installer/detail/rootfs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/syserr.h"

namespace pkg::installer::detail {

namespace {

// A rename elsewhere in the tree during a lookup makes the kernel give up
// with EAGAIN rather than risk an escape; the lookup is simply repeated.
constexpr int kLookupRetries = 64;

// The kernel's name for what fd is open on; nothing without /proc.
std::optional<std::string> kernelPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

}  // namespace

std::string_view dirPart(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {};
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string_view lastPart(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

std::string joinRel(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  std::string s(a);
  if (s.back() != '/') s += '/';
  s.append(b);
  return s;
}

base::Result<RootFs> RootFs::open(const std::string& root) {
  auto fd = base::openFile(root, O_PATH | O_DIRECTORY);
  if (!fd) return fd.error();
  auto kernelRoot = kernelPath(fd->get());
  return RootFs(std::move(*fd), root, std::move(kernelRoot));
}

std::optional<std::string> RootFs::plainPath(int fd) const {
  if (!kernelRoot_) return std::nullopt;
  auto p = kernelPath(fd);
  if (!p) return std::nullopt;
  const std::string& root = *kernelRoot_;
  std::string rel;
  if (*p == root) {
    rel.clear();
  } else if (root == "/") {
    if (p->size() < 2 || (*p)[0] != '/') return std::nullopt;
    rel = p->substr(1);
  } else if (p->size() > root.size() + 1 && p->compare(0, root.size(), root) == 0 && (*p)[root.size()] == '/') {
    rel = p->substr(root.size() + 1);
  } else {
    return std::nullopt;
  }
  struct stat a, b;
  base::Fd check(resolve(rel, O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
  if (!check.valid() || ::fstat(check.get(), &a) != 0 || ::fstat(fd, &b) != 0 || !sameFile(a, b)) return std::nullopt;
  return rel;
}

std::string RootFs::host(std::string_view rel) const { return base::path::join({root_, rel}); }

int RootFs::resolve(std::string_view rel, int flags, uint64_t moreResolve) const {
  std::string p = rel.empty() ? std::string(".") : std::string(rel);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | moreResolve;
  for (int attempt = 0;; ++attempt) {
    long r = ::syscall(SYS_openat2, fd_.get(), p.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR || (errno == EAGAIN && attempt < kLookupRetries)) continue;
    // Without openat2 (Linux before 5.6) only the real root can be served
    // safely: there the kernel's ordinary lookup is the right one.
    if (errno == ENOSYS && root_ == "/" && moreResolve == 0) return base::openAt(fd_.get(), p.c_str(), flags);
    return -1;
  }
}

base::Result<base::Fd> RootFs::makeDirs(std::string_view rel, mode_t mode, const BeforeMake& beforeMake,
                                        const AfterMake& afterMake) const {
  if (int fd = resolve(rel, O_PATH | O_DIRECTORY, 0); fd >= 0) return base::Fd(fd);
  // Mostly only the last element is missing: its parent is made (or
  // found) the same way, and the element made inside it.
  if (errno == ENOENT && !rel.empty()) {
    std::string_view parentRel = dirPart(rel);
    std::string_view name = lastPart(rel);
    if (name != "." && name != ".." && !name.empty() && parentRel != "/") {
      auto parent = makeDirs(parentRel, mode, beforeMake, afterMake);
      if (!parent) return parent.error();
      if (beforeMake) {
        if (auto st = beforeMake(rel, parent->get()); !st) return st.error();
      }
      std::string n(name);
      if (::mkdirat(parent->get(), n.c_str(), mode) == 0) {
        if (afterMake) {
          if (auto st = afterMake(rel, parent->get(), n); !st) return st.error();
        }
      } else if (errno != EEXIST) {
        return base::sysError("mkdir", host(rel), errno);
      }
      int fd = resolve(rel, O_PATH | O_DIRECTORY, 0);
      if (fd >= 0) return base::Fd(fd);
      // Still missing: a dangling link stands there.
      return base::sysError("mkdir", host(rel), errno == ENOENT ? EEXIST : errno);
    }
  }
  // Element by element from the root, so the failing one is named and each
  // directory is made inside a parent that was itself resolved in the root.
  base::Fd parent(resolve("", O_PATH | O_DIRECTORY, 0));
  if (!parent.valid()) return base::sysError("open", root_, errno);
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string_view prefix = rel.substr(0, end);
    std::string_view name = rel.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    int fd = resolve(prefix, O_PATH | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT) {
      if (beforeMake) {
        if (auto st = beforeMake(prefix, parent.get()); !st) return st.error();
      }
      std::string n(name);
      if (::mkdirat(parent.get(), n.c_str(), mode) == 0) {
        if (afterMake) {
          if (auto st = afterMake(prefix, parent.get(), n); !st) return st.error();
        }
      } else if (errno != EEXIST) {
        return base::sysError("mkdir", host(prefix), errno);
      }
      fd = resolve(prefix, O_PATH | O_DIRECTORY, 0);
      // Still missing: a dangling link stands there.
      if (fd < 0 && errno == ENOENT) return base::sysError("mkdir", host(prefix), EEXIST);
    }
    if (fd < 0) return base::sysError("mkdir", host(prefix), errno);
    parent.reset(fd);
  }
  return parent;
}

}  // namespace pkg::installer::detail

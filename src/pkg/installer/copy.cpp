#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/copy.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/tempfile.h"
#include "pkg/installer/detail/replace.h"
#include "pkg/installer/installer.h"

namespace pkg::installer {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;


// The cleaned path p as a path of the system under root ("/usr/lib"), or
// nothing when p lies outside root.
std::optional<std::string> insideRoot(const std::string& root, const std::string& p) {
  if (root == "/") return base::path::isAbs(p) ? std::optional<std::string>(p) : std::nullopt;
  if (root == ".") {
    if (base::path::isAbs(p) || p == ".." || p.starts_with("../")) return std::nullopt;
    return p == "." ? "/" : "/" + p;
  }
  if (p == root) return "/";
  if (p.starts_with(root + "/")) return p.substr(root.size());
  return std::nullopt;
}

// Follows links standing at dst, as opening dst for writing would, and
// gives the path of the file that would be written (which may not exist
// yet). The links belong to the system under root: an absolute target
// means root + target, and ".." cannot climb above root, so installing
// into another root never writes a file of the running system.
base::Result<std::string> followLinks(const std::string& dst, const std::string& root) {
  std::string p = dst;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return base::sysError("open", p, errno);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    auto target = base::readLinkAt(AT_FDCWD, p, p, static_cast<size_t>(st.st_size));
    if (!target) return target.error();
    if (target->empty()) return base::sysError("open", p, ENOENT);
    if (base::path::isAbs(*target)) {
      p = base::path::join({root, *target});
      continue;
    }
    const std::string dir = detail::physicalDir(p);
    p = dir + "/" + *target;
    if (!insideRoot(root, base::path::clean(p))) {
      // Resolved as if root were "/": ".." stops there.
      auto dirInRoot = insideRoot(root, base::path::clean(dir));
      p = base::path::join({root, base::path::clean(dirInRoot.value_or("/") + "/" + *target)});
    }
  }
  return base::sysError("open", dst, ELOOP);
}

// The regular file src written beside what dst leads to and renamed over it.
base::Status replaceWithCopy(const std::string& src, const std::string& dst, const std::string& root) {
  // O_NONBLOCK keeps a FIFO from stalling the open; it has no effect on files.
  auto in = base::openFile(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return in.error();
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return base::sysError("stat", src, errno);
  if (S_ISDIR(st.st_mode)) return base::sysError("read", src, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + src + ": not a regular file");

  auto target = followLinks(dst, root);
  if (!target) return target.error();
  auto tmp = base::TempFile::create(detail::tempStemIn(detail::physicalDir(*target)), 0600);
  if (!tmp) return tmp.error();
  if (auto c = base::copyBytes(in->get(), src, tmp->fd(), tmp->path()); !c) return c;
  // After the data: writing clears the setuid and setgid bits.
  if (::fchmod(tmp->fd(), st.st_mode & 07777) != 0) return base::sysError("chmod", tmp->path(), errno);
  return tmp->commit(*target);
}

}  // namespace

base::Status copyFile(const std::string& src, const std::string& dst) { return copyFile(src, dst, "/"); }

base::Status copyFile(const std::string& src, const std::string& dst, const std::string& root) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return base::sysError("open", src, errno);
  if (S_ISLNK(st.st_mode)) {
    auto target = base::readLinkAt(AT_FDCWD, src, src, static_cast<size_t>(st.st_size));
    if (!target) return target.error();
    return detail::replaceWithSymlink(*target, dst);
  }
  return replaceWithCopy(src, dst, base::path::clean(root));
}

}  // namespace pkg::installer

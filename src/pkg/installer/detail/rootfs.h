// Paths under an installation root, resolved as the system under that root
// sees them: every element, links included, is looked up by the kernel
// with the root as "/" (an absolute link target lands below the root, ".."
// stops at it). Nothing is ever reached through the running system's "/"
// unless the root is "/".
#pragma once

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace pkg::installer::detail {

class RootFs {
 public:
  // root: the cleaned host path of the root, which must exist.
  static base::Result<RootFs> open(const std::string& root);

  const std::string& root() const { return root_; }
  int fd() const { return fd_.get(); }

  // The host path of rel (a path inside the root), for messages.
  std::string host(std::string_view rel) const;

  // Opens rel ("" is the root itself) with flags such as O_PATH |
  // O_DIRECTORY, or O_RDONLY | O_DIRECTORY for one that can be listed; -1
  // with errno set on failure.
  int openRaw(std::string_view rel, int flags) const { return resolve(rel, flags, 0); }
  // The same for a path that must hold no link at all: a link anywhere on
  // the way fails with ELOOP.
  int openWithoutLinks(std::string_view rel, int flags) const { return resolve(rel, flags, RESOLVE_NO_SYMLINKS); }

  // Opens the directory rel as an O_PATH descriptor, creating missing
  // directories with mode (umask applies). Before each mkdir,
  // beforeMake(rel, parentFd) may refuse it with an error, which is
  // returned as it is; after each mkdir that made a folder,
  // afterMake(rel, parentFd, name) may set it up (mode, owner), its error
  // returned likewise. A failed step is named: "mkdir HOSTPATH: reason".
  using BeforeMake = std::function<base::Status(std::string_view rel, int parentFd)>;
  using AfterMake = std::function<base::Status(std::string_view rel, int parentFd, const std::string& name)>;
  base::Result<base::Fd> makeDirs(std::string_view rel, mode_t mode, const BeforeMake& beforeMake,
                                  const AfterMake& afterMake = nullptr) const;

  // The path inside the root, without links, of the folder fd: as the
  // kernel names it, trusted only when it leads, without links, to that
  // same folder. A later lookup of it reaches that folder whatever links
  // change meanwhile (folders are never replaced by a rename). Nothing when
  // it cannot be told (no /proc, a folder moved away).
  std::optional<std::string> plainPath(int fd) const;

  static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

 private:
  RootFs(base::Fd fd, std::string root, std::optional<std::string> kernelRoot)
      : fd_(std::move(fd)), root_(std::move(root)), kernelRoot_(std::move(kernelRoot)) {}
  // openat2 below the root, with more RESOLVE_ flags; -1 with errno on failure.
  int resolve(std::string_view rel, int flags, uint64_t moreResolve) const;

  base::Fd fd_;
  std::string root_;
  std::optional<std::string> kernelRoot_;  // the root's own path as the kernel names it
};

// The directory part of p as the kernel reads it (before the last "/",
// "" when there is none) and the last element, without lexical cleaning.
std::string_view dirPart(std::string_view p);
std::string_view lastPart(std::string_view p);
// b inside the folder a ("" or "." being the root), without cleaning.
std::string joinRel(std::string_view a, std::string_view b);

}  // namespace pkg::installer::detail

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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// A folder inside the root, held open (O_PATH), with its identity.
struct Folder {
  base::Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};
using FolderRef = std::shared_ptr<const Folder>;

// A path inside the root resolved once: the folder that holds it, held
// open, and its last element. Checks, writes, renames and removals act on
// the folder's descriptor and the name, never on the path's text again, so
// a link changed meanwhile anywhere above cannot move them elsewhere.
struct Place {
  FolderRef folder;
  std::string name;  // one element: not empty, ".", ".." nor holding "/"

  int dirFd() const { return folder->fd.get(); }
  // The same folder and name: two spellings that reach one file through
  // links compare equal.
  bool operator==(const Place& o) const {
    return folder && o.folder && folder->dev == o.folder->dev && folder->ino == o.folder->ino && name == o.name;
  }
};

struct PlaceHash {
  size_t operator()(const Place& p) const {
    size_t h = std::hash<std::string_view>{}(p.name);
    if (!p.folder) return h;
    h ^= std::hash<uint64_t>{}(static_cast<uint64_t>(p.folder->ino)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h ^ (std::hash<uint64_t>{}(static_cast<uint64_t>(p.folder->dev)) << 1);
  }
};

// Folders resolved in the root by their path inside it, each opened once
// and shared by every place in it; a failure is remembered like a success.
// Only the last folder asked for is kept unless keep is set, which holds
// every folder for the cache's life (a transaction renames in them later).
class FolderCache {
 public:
  explicit FolderCache(const RootFs& fs, bool keep = false) : fs_(fs), keep_(keep) {}

  // The folder rel ("" being the root); null with errno() telling why.
  FolderRef get(std::string_view rel);
  // The place of rel, a cleaned path inside the root with at least one
  // element; null folder with errno() telling why (EINVAL for a last
  // element that names no entry).
  Place place(std::string_view rel);
  // The errno of the last failed get() or place().
  int error() const { return err_; }
  // Puts a folder in, as made or found by the caller.
  void put(std::string_view rel, FolderRef f);

 private:
  struct Entry {
    FolderRef folder;
    int err = 0;
  };
  const RootFs& fs_;
  bool keep_;
  std::unordered_map<std::string, Entry> held_;
  std::string lastRel_;
  Entry last_;
  bool haveLast_ = false;
  int err_ = 0;
};

// Opens fd's identity into a Folder; null with errno on failure.
FolderRef folderOf(base::Fd fd);

// The directory part of p as the kernel reads it (before the last "/",
// "" when there is none) and the last element, without lexical cleaning.
std::string_view dirPart(std::string_view p);
std::string_view lastPart(std::string_view p);
// b inside the folder a ("" or "." being the root), without cleaning.
std::string joinRel(std::string_view a, std::string_view b);

}  // namespace pkg::installer::detail

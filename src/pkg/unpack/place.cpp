#include "pkg/unpack/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/filepool.h"

namespace pkg::unpack::detail {

Destination::Destination(std::string destDir, bool made)
    : dir_(std::move(destDir)), abs_(base::path::absolute(dir_)) {
  if (made) made_.emplace(abs_, MadeDir{0755, 0755, {}});
}

std::string Destination::pathOf(std::string_view name) const { return base::path::join({dir_, name}); }

// Tests the name in two ways: the joined path must be the destination or lie below it, and no
// existing directory on the way may be a symbolic link. Needs earlier entries to be on disk
// already.
bool Destination::contains(std::string_view name) {
  // System calls stop at a NUL, so the path used would differ from the one tested.
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string full = base::path::join({abs_, name});
  // With abs_ "/a/out", the path "/a/out/x" passes, while "/a/outer" fails because the byte after
  // the prefix is not a slash.
  if (full != abs_) {
    if (abs_ == "/") {
      if (full.empty() || full[0] != '/') return false;
    } else if (full.size() <= abs_.size() || full.compare(0, abs_.size(), abs_) != 0 || full[abs_.size()] != '/') {
      return false;
    }
  }
  // Every existing directory between the destination and the entry.
  size_t pos = abs_ == "/" ? 1 : abs_.size() + 1;
  for (;;) {
    size_t slash = full.find('/', pos);
    // The last component has no slash after it and is not looked at here; checkAbsent or the
    // directory branch deals with it.
    if (slash == std::string::npos) break;
    std::string step = full.substr(0, slash);
    pos = slash + 1;
    // Known directories save an lstat for each entry below them.
    if (dirs_.count(step) != 0) continue;
    struct stat lst;
    // Below a missing step nothing can exist, so the walk ends.
    if (::lstat(step.c_str(), &lst) != 0) break;
    if (S_ISDIR(lst.st_mode)) {
      dirs_.insert(std::move(step));
      continue;
    }
    if (S_ISLNK(lst.st_mode)) {
      struct stat st;
      if (::stat(step.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    }
  }
  return true;
}

base::Status Destination::makeParents(std::string_view name) {
  std::string parentAbs = base::path::dir(base::path::join({abs_, name}));
  if (dirs_.count(parentAbs) != 0) return {};
  noteMissing(parentAbs, 0755, 0755);
  if (auto st = base::mkdirAll(base::path::dir(pathOf(name)), 0755); !st) return st;
  noteAbsDir(std::move(parentAbs));
  return {};
}

bool Destination::parentKnown(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string full = base::path::join({abs_, name});
  if (full.size() <= abs_.size()) return false;
  const size_t slash = full.rfind('/');
  return dirs_.contains(std::string_view(full).substr(0, slash == 0 ? 1 : slash));
}

void Destination::noteDir(std::string_view name) {
  // A directory entry accepts an existing link to a directory at its own
  // path; only a real directory may be trusted later.
  std::string p = base::path::join({abs_, name});
  struct stat lst;
  if (::lstat(p.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) noteAbsDir(std::move(p));
}

void Destination::noteMissing(std::string p, mode_t want, mode_t asked) {
  struct stat st;
  while (p.size() > abs_.size() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT) {
    std::string up = base::path::dir(p);
    made_.insert_or_assign(std::move(p), MadeDir{want, asked, {}});
    p = std::move(up);
  }
}

mode_t Destination::noteDirEntry(std::string_view name, mode_t mode, const ModTime& t) {
  mode &= 01777;  // as mkdir takes it: a setgid comes from the parent, if at all
  const mode_t asked = mode | 0700;
  std::string p = base::path::join({abs_, name});
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    noteMissing(p, mode, asked);
    if (auto it = made_.find(p); it != made_.end()) it->second.mtime = t;
  } else if (auto it = made_.find(p); it != made_.end()) {
    it->second.want = mode;
    it->second.mtime = t;
  }
  return asked;
}

base::Status Destination::finishDirs() {
  std::vector<std::pair<const std::string*, const MadeDir*>> todo;
  for (const auto& [path, d] : made_) {
    if (d.mtime.set || d.want != d.asked) todo.emplace_back(&path, &d);
  }
  // A directory after everything below it: its own mode may shut the way to them.
  std::sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return *a.first > *b.first; });
  std::optional<mode_t> mask;
  for (const auto& [path, d] : todo) {
    if (d->want != d->asked) {
      if (!mask) mask = base::processUmask();
      struct stat st;
      if (::lstat(path->c_str(), &st) != 0)
        return base::wrap(*path + ": changing file mode", base::sysError("stat", *path, errno));
      if (!S_ISDIR(st.st_mode))
        return base::wrap(*path + ": changing file mode", base::sysError("chmod", *path, ENOTDIR));
      // As mkdir would have made it: the umask applies, a setgid inherited stays.
      const mode_t mode = (d->want & ~*mask) | (st.st_mode & S_ISGID);
      if ((st.st_mode & 07777) != mode && ::chmod(path->c_str(), mode) != 0)
        return base::wrap(*path + ": changing file mode", base::sysError("chmod", *path, errno));
    }
    if (auto st = setModTime(*path, d->mtime); !st) return st;
  }
  made_.clear();
  return {};
}

// Climbs only until a directory that is already known, as those above it were recorded along with
// it.
void Destination::noteAbsDir(std::string p) {
  // The containment test refused links on the way, so what exists there now
  // is real directories, ours or accepted.
  while (p.size() > abs_.size() && dirs_.insert(p).second) p = base::path::dir(p);
  // The loop stops short of the destination; adding it here makes parentKnown true for files
  // directly inside it.
  if (p == abs_) dirs_.insert(p);
}

// Returns whether the directory was made now, the fact that Destination takes as its second
// argument.
base::Result<bool> prepareDestination(const std::string& destDir) {
  struct stat st;
  if (::stat(destDir.c_str(), &st) == 0) return false;
  if (auto r = makeDirectory(destDir, 0755); !r) return base::wrap("preparing destination", r.error());
  return true;
}

base::Error illegalPath(std::string_view name) {
  return base::Error("checking path traversal attempt: illegal file path: " + std::string(name));
}

void logSkipped(std::string_view kind, const base::Error& cause) {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  line.append(stamp).append(" [ERROR] Reading file in ").append(kind).append(" archive: ");
  line.append(cause.message()).push_back('\n');
  (void)base::writeErr(line);
}

// lstat also sees a dangling symbolic link, which counts as existing. So does a path that fails
// for a reason other than ENOENT.
base::Status checkAbsent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  return base::Error("file already exists: " + path);
}

bool linksToItself(const std::string& path, const std::string& target) {
  struct stat st;
  return path == target && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Status makeDirectory(const std::string& path, mode_t perm) {
  if (auto st = base::mkdirAll(path, perm); !st) return base::wrap(path + ": making directory", st.error());
  return {};
}

namespace {

base::Result<base::Fd> createFile(const std::string& path, mode_t perm, bool exclusive, std::optional<mode_t> umask) {
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  // A file this call surely creates gets its mode from the creation when
  // the umask takes nothing from it: no chmod. Setuid, setgid and sticky
  // bits are always set apart (writing clears the first two).
  const bool modeAtCreate = exclusive && umask && base::createdWhole(perm, *umask);
  const int fd = base::openAt(AT_FDCWD, path.c_str(), flags, modeAtCreate ? (perm & 0777) : 0666);
  if (fd < 0) {
    const int err = errno;
    // The existence test, done by the creation itself: the same verdict as
    // checkAbsent before it.
    if (exclusive && (err == EEXIST || !checkAbsent(path).ok())) return base::Error("file already exists: " + path);
    return base::wrap(path + ": creating new file", base::sysError("open", path, err));
  }
  base::Fd owned(fd);
  if (!modeAtCreate && ::fchmod(fd, perm & 07777) != 0)
    return base::wrap(path + ": changing file mode", base::sysError("chmod", path, errno));
  return owned;
}

base::Status finishFile(const std::string& path, int fd, mode_t perm, const ModTime& mtime) {
  // Writing as an unprivileged user clears setuid and setgid; set them again.
  perm &= 07777;
  if ((perm & 06000) != 0 && ::fchmod(fd, perm) != 0)
    return base::wrap(path + ": changing file mode", base::sysError("chmod", path, errno));
  // Comes after the last write, which would itself move the modification time. UTIME_OMIT leaves
  // the access time alone.
  if (mtime.set) {
    const struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime.sec), static_cast<long>(mtime.nsec)}};
    if (::futimens(fd, ts) != 0)
      return base::wrap(path + ": changing modification time", base::sysError("utimes", path, errno));
  }
  return {};
}

}  // namespace

base::Status writeRegularFile(const std::string& path, mode_t perm, base::Reader& data, HoleSource* holes,
                              const ModTime& mtime, bool exclusive, std::optional<mode_t> umask) {
  auto fd = createFile(path, perm, exclusive, umask);
  if (!fd) return fd.error();
  // Not zero-filled: most files are far smaller than the buffer.
  constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  if (auto st = writeWithHoles(fd->get(), path, data, holes, buf.get(), kBuf); !st)
    return base::wrap(path + ": writing file", st.error());
  return finishFile(path, fd->get(), perm, mtime);
}

base::Status writeFileBytes(const std::string& path, mode_t perm, std::string_view data, const ModTime& mtime,
                            bool exclusive, std::optional<mode_t> umask) {
  auto fd = createFile(path, perm, exclusive, umask);
  if (!fd) return fd.error();
  if (!data.empty()) {
    if (auto st = base::writeAll(fd->get(), data, path); !st) return base::wrap(path + ": writing file", st.error());
  }
  return finishFile(path, fd->get(), perm, mtime);
}

base::Status setModTime(const std::string& path, const ModTime& t) {
  if (!t.set) return {};
  const struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.sec), static_cast<long>(t.nsec)}};
  // For a symbolic link this sets the time of the link itself, not of its target.
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return base::wrap(path + ": changing modification time", base::sysError("utimes", path, errno));
  return {};
}

base::Status makeSymlink(const std::string& path, const std::string& target, const ModTime& mtime) {
  if (::symlink(target.c_str(), path.c_str()) != 0)
    return base::wrap(path + ": making symbolic link for", base::sysError2("symlink", target, path, errno));
  return setModTime(path, mtime);
}

base::Status makeHardLink(const std::string& path, const std::string& oldPath) {
  if (::link(oldPath.c_str(), path.c_str()) != 0)
    return base::wrap(path + ": making hard link for", base::sysError2("link", oldPath, path, errno));
  return {};
}

namespace {

using Type = ArchiveEntry::Type;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The log line of a refused entry; nothing after an earlier failure shows,
// this line included.
base::Status skip(FilePool& files, const Placement& how, std::string_view name) {
  if (auto st = files.finish(); !st) return st;
  logSkipped(how.family, illegalPath(name));
  // A refused entry is logged but is not a failure, so the caller can go on to the next one.
  return {};
}

base::Status makeParentsOf(Destination& dest, const std::string& path, std::string_view name, const Placement& how) {
  auto st = dest.makeParents(name);
  if (st) return st;
  if (how.parentsContext.empty()) return base::wrap(path + ": making directory for file", st.error());
  const std::string parent = base::path::dir(path);
  return base::wrap(std::string(how.parentsContext), base::wrap(parent + ": making directory", st.error()));
}

// opened: the data of an entry with an opener, when this thread opened it.
base::Status writeFile(FilePool& files, std::string path, const ArchiveEntry& e, EntryData& data,
                       std::unique_ptr<base::Reader> opened, bool exclusive) {
  if (!data.open)
    return files.write(std::move(path), e.mode, *data.reader, e.size, e.sparse ? data.holes : nullptr, e.mtime,
                       exclusive);
  if (data.decoderBytes == 0) {
    if (auto st = files.finish(); !st) return st;
    return writeRegularFile(path, e.mode, *opened, nullptr, e.mtime, exclusive);
  }
  DataOpener open = std::move(data.open);
  if (opened != nullptr) {
    // Opened here already: the writer only reads it.
    auto held = std::make_shared<std::unique_ptr<base::Reader>>(std::move(opened));
    open = [held]() -> base::Result<std::unique_ptr<base::Reader>> { return std::move(*held); };
  }
  return files.write(std::move(path), e.mode, std::move(open), data.decoderBytes, e.mtime, exclusive);
}

}  // namespace

base::Status placeEntry(Destination& dest, FilePool& files, const ArchiveEntry& e, EntryData& data,
                        const Placement& how) {
  // Every test below looks at the disk: files in flight there must have
  // landed. Below a known directory only the entry's own path can be one.
  std::string path = dest.pathOf(e.name);
  const bool known = dest.parentKnown(e.name);
  if (auto st = files.settle(path, !known); !st) return st;
  const bool hardLink = e.type == Type::kHardLink;
  const bool symlink = e.type == Type::kSymlink && how.symlinks;
  if (hardLink) {
    if (auto st = files.settle(dest.pathOf(e.linkName)); !st) return st;
  }
  bool allowed = known || dest.contains(e.name);
  if (allowed && hardLink) allowed = dest.contains(e.linkName);
  if (allowed && symlink && !how.targetInData) allowed = !hasNul(e.linkName);
  // A file with nothing to make on the way goes to a writer, whose exclusive
  // creation is the existence test; its data, if it has an opener, is opened
  // there too. Any other entry's data is opened now, before every check, as
  // one thread would.
  const bool onWriter =
      allowed && e.type == Type::kFile && files.threaded() && known && !(data.open && data.decoderBytes == 0);
  std::unique_ptr<base::Reader> opened;
  if (data.open && !onWriter) {
    auto r = data.open();
    if (!r) return r.error();
    opened = std::move(*r);
    data.reader = opened.get();
  }
  if (!allowed) return skip(files, how, e.name);
  if (e.type == Type::kDir) {
    if (auto st = makeDirectory(path, dest.noteDirEntry(e.name, e.mode, e.mtime)); !st)
      return how.dirContext.empty() ? st : base::wrap(std::string(how.dirContext), st.error());
    dest.noteDir(e.name);
    return {};
  }
  if (hardLink && linksToItself(path, dest.pathOf(e.linkName))) return {};
  if (onWriter) return writeFile(files, std::move(path), e, data, nullptr, true);
  if (auto st = checkAbsent(path); !st) return st;
  std::string target;
  if (symlink && how.targetInData) {
    auto t = zipLinkTarget(e.name, *data.reader);
    if (!t) return t.error();
    if (hasNul(*t)) return skip(files, how, e.name);
    target = std::move(*t);
  }
  if (auto st = makeParentsOf(dest, path, e.name, how); !st) return st;
  switch (e.type) {
    case Type::kDir:  // made above
      return {};
    case Type::kSymlink:
      if (!symlink) return {};
      return makeSymlink(path, how.targetInData ? target : e.linkName, e.mtime);
    case Type::kHardLink:
      return makeHardLink(path, dest.pathOf(e.linkName));
    case Type::kFile:
      return writeFile(files, std::move(path), e, data, std::move(opened), false);
  }
  return {};
}

// Reports an entry that cannot be unpacked, with the same precedence as placeEntry: a name outside
// the destination is only logged, then an existing file is the error, and only then the given
// reason.
base::Status refuseEntry(Destination& dest, FilePool& files, const std::string& name, const Placement& how,
                         const base::Error& why) {
  if (auto st = files.settle(dest.pathOf(name)); !st) return st;
  if (!dest.contains(name)) return skip(files, how, name);
  if (auto st = checkAbsent(dest.pathOf(name)); !st) return st;
  return why;
}

}  // namespace pkg::unpack::detail

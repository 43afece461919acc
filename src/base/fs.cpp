/*
 * Turns POSIX file calls into results whose errors carry the operation, the path and errno, with
 * Fd closing what it still owns on each early return. Opens go through openAt, which sets
 * close-on-exec and retries interrupted calls. Both directory listings end in readDirFd, and
 * removeAll recurses over such a listing. errno has to be read or saved before another call can
 * overwrite it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/fdio.h"
#include "base/interrupt.h"
#include "base/syserr.h"
#include "base/text.h"

namespace base {

// The source gives up its descriptor before reset closes the one held here, so a single Fd owns
// the number afterwards.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = openAt(AT_FDCWD, path.c_str(), flags, mode);
  if (fd < 0) return sysError("open", path, errno);
  return Fd(fd);
}

Result<Fd> openRead(const std::string& path) { return openFile(path, O_RDONLY); }

int openAt(int dirFd, const char* name, int flags, mode_t mode, bool stopOnSignal) {
  for (;;) {
    int fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
    // With stopOnSignal and a recorded signal, the caller gets -1 with errno still EINTR instead
    // of another wait.
    if (fd >= 0 || errno != EINTR || (stopOnSignal && interrupt::pending() != 0)) return fd;
  }
}

Result<std::string> readLinkAt(int dirFd, const std::string& name, const std::string& shown, size_t sizeHint) {
  // readlinkat cuts a long target short without an error, so only a result smaller than the buffer
  // proves it is whole; hence the extra byte. For a 5-byte target, a hint of 5 needs one call with
  // 6 bytes, while a hint of 0 tries 1, 2, 4 and then 8.
  std::string buf(sizeHint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return sysError("readlink", shown, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // it was cut short: the link is longer than the hint
  }
}

Result<size_t> FdReader::read(char* buf, size_t n) { return readSome(fd_, buf, n, path_, stopOnSignal_); }

Status closeWritten(Fd& fd, const std::string& path) {
  // Releasing first keeps the destructor from closing the same number again, by when it may belong
  // to another open file.
  if (::close(fd.release()) != 0 && errno != EINTR) return sysError("close", path, errno);
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    // write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  auto fd = openRead(path);
  if (!fd) return fd.error();
  FdReader r(fd->get(), path);
  std::string out;
  if (auto st = readAll(r, out); !st) return st.error();
  return out;
}

mode_t processUmask() {
  if (auto status = base::readFile("/proc/self/status"); status) {
    const std::string_view s(*status);
    // The leading newline ties the match to the start of a line; the 7 skipped below is the length
    // of this search text.
    if (size_t at = s.find("\nUmask:"); at != std::string_view::npos) {
      mode_t m = 0;
      size_t i = at + 7;
      while (i < s.size() && (s[i] == '\t' || s[i] == ' ')) ++i;
      const size_t start = i;
      // The digits are octal: "0022" gives 0, 0, 2, then 2 * 8 + 2 = 18, which is 022. Without a
      // digit the fallback below is used.
      for (; i < s.size() && s[i] >= '0' && s[i] <= '7'; ++i) m = m * 8 + static_cast<mode_t>(s[i] - '0');
      if (i > start) return m & 0777;
    }
  }
  // umask can only be read by setting it, so for a moment the whole process, other threads
  // included, runs with 022.
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  // Walk up to the deepest existing ancestor, then create downwards.
  std::vector<std::string> missing;
  std::string cur = path;
  for (;;) {
    struct stat st;
    // stat follows links, so a link to a directory serves as an existing ancestor. Any failure
    // counts as missing here; mkdir below then reports the real reason.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", cur, ENOTDIR);
      break;
    }
    missing.push_back(cur);
    size_t i = cur.size();
    while (i > 0 && cur[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && cur[j - 1] != '/') --j;
    // Stops when no parent is left to look at: "a" gives j = 0 and "/a" gives j = 1, while "a/b"
    // gives j = 2 and goes on with "a".
    if (j <= 1) break;
    cur.resize(j - 1);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      int e = errno;
      struct stat st;
      // Someone else may have created the directory since the walk up, which is as good as
      // creating it here. Otherwise mkdir's own errno, saved before lstat, is reported.
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return sysError("mkdir", *it, e);
    }
  }
  return {};
}

namespace {

Result<std::vector<DirEntry>> readDirFd(Fd fd, const std::string& path) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return sysError("readdirent", path, errno);
  // From here the DIR stream owns the descriptor and closedir closes it; had fdopendir failed, fd
  // would still close it.
  fd.release();
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return sysError("readdirent", path, err);
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    // Some file systems do not report a type, so the entry itself is examined without following a
    // link. If that fails it is listed as not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDir = S_ISDIR(st.st_mode);
    } else {
      isDir = e->d_type == DT_DIR;
    }
    out.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> readDirSorted(const std::string& path) {
  auto fd = openRead(path);
  if (!fd) return fd.error();
  return readDirFd(std::move(*fd), path);
}

Result<std::vector<DirEntry>> readDirSortedAt(int dirFd, const std::string& path) {
  // Opening "." gives a separate descriptor that can be read and closed here, leaving dirFd to the
  // caller.
  int fd = openAt(dirFd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return sysError("open", path, errno);
  return readDirFd(Fd(fd), path);
}

Status removeAll(const std::string& path) {
  if (path.empty()) return {};
  // unlink does not follow a link, so a link to a directory goes without its target being touched.
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sysError("unlinkat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return sysError("unlinkat", path, e);
  // Read the names first and close the directory, so deep trees do not
  // hold one descriptor per level.
  auto entries = readDirSorted(path);
  std::optional<Error> first;
  if (!entries) {
    first = entries.error();
  } else {
    for (const auto& ent : *entries) {
      auto st2 = removeAll(path + "/" + ent.name);
      // One failed entry does not stop the rest; the first error is kept.
      if (!st2 && !first) first = st2.error();
    }
  }
  // rmdir decides the outcome: once the directory is gone, earlier errors no longer count. If it
  // stays, the first entry's error explains more than rmdir's own "not empty".
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  if (first) return *first;
  return sysError("unlinkat", path, errno);
}

std::string tempDirRoot() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string randomDigits() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // getrandom cannot really fail for 4 bytes; fall back to something unique-ish.
    v = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v));
  }
  return std::to_string(v);
}

}  // namespace base

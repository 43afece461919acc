// File-system helpers with the system-error form of syserr.h. Every
// descriptor is opened close-on-exec and owned by an Fd.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; the error reads "open PATH: reason".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);
Result<Fd> openRead(const std::string& path);

// openat(2) with O_CLOEXEC, tried again when a signal interrupts it (with
// stopOnSignal, not once a Guard has recorded one: a FIFO's open may wait
// for ever). The descriptor, or -1 with errno as openat left it.
int openAt(int dirFd, const char* name, int flags, mode_t mode = 0, bool stopOnSignal = false);

// A Reader over a descriptor it does not own; errors read "read PATH: reason".
// stopOnSignal as for readSome: for a file that may be a pipe.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path, bool stopOnSignal = false)
      : fd_(fd), path_(std::move(path)), stopOnSignal_(stopOnSignal) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
  bool stopOnSignal_;
};

// Closes a file just written: a failed close is a failed write, "close
// PATH: reason". The descriptor is released either way (close(2) frees it
// even when it reports an error; EINTR counts as closed).
Status closeWritten(Fd& fd, const std::string& path);

// Writes all bytes; the error reads "write PATH: reason".
Status writeAll(int fd, std::string_view data, const std::string& path);

// Reads the whole file at path.
Result<std::string> readFile(const std::string& path);

// The process's umask: read where reading does not change it, else set and
// put back, so no file may be in the making meanwhile.
mode_t processUmask();

// Whether a file created with mode under umask has that mode whole: no bit
// the umask takes, and no setuid, setgid or sticky bit (those are set apart;
// writing clears the first two).
inline bool createdWhole(mode_t mode, mode_t umask) { return (mode & 07000) == 0 && (mode & umask & 0777) == 0; }

// The target of the symbolic link name in dirFd (AT_FDCWD: the current
// directory), whatever its length; shown names the link in the error
// "readlink SHOWN: reason". sizeHint (st_size) saves a second call.
Result<std::string> readLinkAt(int dirFd, const std::string& name, const std::string& shown, size_t sizeHint = 0);

// Creates path and all missing parents with mode (umask applies). An
// existing directory is fine; the error names the component that failed.
Status mkdirAll(const std::string& path, mode_t mode);

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry's own type: a link to a directory is not one
};

// Entries of a directory sorted by name in byte order, without "." and "..".
Result<std::vector<DirEntry>> readDirSorted(const std::string& path);

// The same for a directory open at dirFd (an O_PATH descriptor will do);
// path names it in messages.
Result<std::vector<DirEntry>> readDirSortedAt(int dirFd, const std::string& path);

// Removes path and everything below it; a missing path is not an error.
Status removeAll(const std::string& path);

// TMPDIR, or "/tmp" when it is unset or empty.
std::string tempDirRoot();

// A random decimal number for unique names.
std::string randomDigits();

// Creates a fresh directory dir/<prefix><digits> with mode 0700, drawing
// new digits while the name exists (createUnique in tempfile.h).
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix);

}  // namespace base

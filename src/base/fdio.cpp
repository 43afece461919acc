/*
 * Wraps single read and pread calls, hiding EINTR and turning other failures into errors. A short
 * count is passed on as it is, so a caller wanting more has to loop.
 */
#include "base/fdio.h"

#include <unistd.h>

#include <cerrno>

#include "base/interrupt.h"
#include "base/syserr.h"

namespace base {

Result<size_t> readSome(int fd, void* buf, size_t n, const std::string& path, bool stopOnSignal) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return sysError("read", path, errno);
    if (stopOnSignal) {
      // An interruption with no recorded signal is retried like any other.
      if (int sig = interrupt::pending(); sig != 0) return interrupt::errorFor(sig);
    }
  }
}

Result<size_t> preadSome(int fd, void* buf, size_t n, uint64_t off, const std::string& path) {
  for (;;) {
    ssize_t k = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return sysError("read", path, errno);
  }
}

}  // namespace base

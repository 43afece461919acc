#include "base/output.h"

#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"

namespace base {

namespace {

Status writeFd(int fd, std::string_view s, std::string_view name) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name, errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status writeOut(std::string_view s) { return writeFd(1, s, "/dev/stdout"); }
Status writeErr(std::string_view s) { return writeFd(2, s, "/dev/stderr"); }

}  // namespace base

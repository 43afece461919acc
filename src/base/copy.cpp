/*
 * Lets the kernel copy up to 1 GiB per call and turns to a 128 KiB buffer loop at the first
 * failure other than EINTR.
 */
#include "base/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/fdio.h"
#include "base/fs.h"
#include "base/syserr.h"

namespace base {

namespace {

Status copyByReadWrite(int in, const std::string& src, int out, const std::string& dst) {
  constexpr size_t kBuf = 128 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  for (;;) {
    auto n = readSome(in, buf.get(), kBuf, src);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto st = writeAll(out, std::string_view(buf.get(), *n), dst); !st) return st;
  }
}

}  // namespace

Status copyBytes(int in, const std::string& src, int out, const std::string& dst) {
  for (;;) {
    // Null offset pointers make the call advance the descriptors' own offsets, so the fallback
    // resumes after the bytes already copied.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return copyByReadWrite(in, src, out, dst);
  }
}

}  // namespace base

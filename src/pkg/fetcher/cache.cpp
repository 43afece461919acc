#include "pkg/fetcher/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "base/fdio.h"
#include "base/fs.h"
#include "base/path.h"
#include "pkg/fetcher/digest.h"

namespace pkg::fetcher {

// Same rule as the lexical last path element; the URL is never parsed.
std::string cacheFileName(std::string_view url) { return base::path::base(url); }

bool isValidCache(const std::string& path, const std::string& expectedHash) {
  auto fd = base::openRead(path);
  if (!fd) return false;
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Measured: 32 KiB reads beat larger ones, whose buffer falls out of the
  // CPU cache between the copy and the digest.
  constexpr size_t kBufSize = 32 * 1024;
  auto buf = std::make_unique<char[]>(kBufSize);
  Sha256 hasher;
  for (;;) {
    auto n = base::readSome(fd->get(), buf.get(), kBufSize, path);
    if (!n) return false;
    if (*n == 0) break;
    hasher.update(buf.get(), *n);
  }
  return hasher.hexDigest() == expectedHash;
}

}  // namespace pkg::fetcher

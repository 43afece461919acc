/*
 * Copies a reader's data to a file descriptor, moving the offset over reported holes where it
 * would otherwise write zeros.
 */
#include "pkg/unpack/holes.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs.h"
#include "base/syserr.h"

namespace pkg::unpack {

base::Status writeWithHoles(int fd, const std::string& path, base::Reader& data, HoleSource* holes, char* buf,
                            size_t n, HoleWrite* how, const std::function<bool(size_t)>& stop) {
  HoleWrite ignored;
  if (how == nullptr) how = &ignored;
  bool endsInHole = false;
  for (;;) {
    // Asked again before each read, so several holes in a row are passed before any data is read.
    if (holes != nullptr) {
      if (int64_t h = holes->holeAhead(); h > 0) {
        if (::lseek(fd, static_cast<off_t>(h), SEEK_CUR) < 0) return base::sysError("seek", path, errno);
        holes->skipHole(h);
        endsInHole = true;
        continue;
      }
    }
    auto k = data.read(buf, n);
    if (!k) {
      how->dataFailed = true;
      return k.error();
    }
    if (*k == 0) break;
    endsInHole = false;
    if (auto st = base::writeAll(fd, std::string_view(buf, *k), path); !st) return st;
    if (stop && stop(*k)) {
      how->stopped = true;
      return {};
    }
  }
  // Seeking alone does not lengthen a file: after 100 bytes and a final hole of 4096, ftruncate
  // sets the length to 4196.
  if (endsInHole) {
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) return base::sysError("truncate", path, errno);
  }
  return {};
}

}  // namespace pkg::unpack

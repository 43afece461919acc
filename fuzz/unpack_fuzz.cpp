// Feeds arbitrary bytes to the tar and zip readers (no file system writes):
// every input must end cleanly or in an error, without crashing or hanging.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkg/unpack/formats/tar.h"
#include "pkg/unpack/formats/zip.h"
#include "support.h"

namespace {

// Entry data is drained, holes skipped, as the writer would.
void drainTar(const uint8_t* data, size_t size) {
  fuzz::MemReader in(data, size);
  pkg::unpack::formats::TarReader tar(in);
  std::vector<char> buf(64 * 1024);
  for (int entries = 0; entries < 10000; ++entries) {
    auto e = tar.next();
    if (!e || !e->has_value()) return;
    for (;;) {
      if (int64_t h = tar.holeAhead(); h > 0) {
        tar.skipHole(h);
        continue;
      }
      auto k = tar.read(buf.data(), buf.size());
      if (!k || *k == 0) break;
    }
  }
}

void drainZip(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t off = 0;
  while (off < size) {
    ssize_t k = ::write(fd, data + off, size - off);
    if (k <= 0) break;
    off += static_cast<size_t>(k);
  }
  auto zip = pkg::unpack::formats::ZipArchive::open(fd, size, "fuzz.zip");
  if (zip) {
    std::vector<char> buf(64 * 1024);
    for (const auto& e : zip->entries()) {
      (void)pkg::unpack::formats::zipModeOf(e);
      auto r = zip->openEntry(e);
      if (!r) continue;
      for (;;) {
        auto k = (*r)->read(buf.data(), buf.size());
        if (!k || *k == 0) break;
      }
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus grows for both.
  if (data[0] & 1)
    drainZip(data + 1, size - 1);
  else
    drainTar(data + 1, size - 1);
  return 0;
}

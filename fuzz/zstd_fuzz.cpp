// The zstd layer alone, as the unpacker stacks it over an archive file, and
// checked against the library's own streaming decoder; then the frames path
// on two workers against the sequential decoder, message for message and
// byte for byte (up to where a failing frame stops).
#include "codec.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/zstd_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = pkg::unpack::codecs;
  fuzz::drainLayer(c::openZstd, data, size, fuzz::referenceZstd, {"frame window is larger than 512 MiB"});
  const size_t limit = size * 64 + (8u << 20);
  auto piece = fuzz::pieceFor(size);
  fuzz::compareWithSequential(c::detail::openZstdThreads(std::make_unique<fuzz::MemReader>(data, size, piece), 2),
                              c::detail::openZstdDirect(std::make_unique<fuzz::MemReader>(data, size, piece)), limit);
  return 0;
}

// The lz4 layer alone, as the unpacker stacks it over an archive file; then
// the block path on two workers against the sequential decoder, message for
// message, and byte for byte up to where a failing frame stops.
#include "codec.h"
#include "pkg/unpack/codecs/lz4_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = pkg::unpack::codecs;
  fuzz::drainLayer(c::openLz4, data, size);
  const size_t limit = size * 64 + (8u << 20);
  auto piece = fuzz::pieceFor(size);
  fuzz::compareWithSequential(c::detail::openLz4Threads(std::make_unique<fuzz::MemReader>(data, size, piece), 2),
                              c::detail::openLz4Sequential(std::make_unique<fuzz::MemReader>(data, size, piece)),
                              limit);
  return 0;
}

// The lz4 layer alone, as the unpacker stacks it over an archive file; then
// the block path on two workers against the sequential decoder, message for
// message, and byte for byte up to where a failing frame stops.
#include "codec.h"
#include "pkg/unpack/codecs/lz4_blocks.h"

namespace {

struct Drained {
  std::string out;
  std::string message;
  bool bounded = false;
};

Drained drain(base::Result<pkg::unpack::codecs::ReaderPtr> layer, size_t limit) {
  Drained d;
  if (!layer) {
    d.message = layer.error().message();
    return d;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (d.out.size() > limit) {
      d.bounded = true;
      return d;
    }
    auto k = (*layer)->read(buf.data(), buf.size());
    if (!k) {
      d.message = k.error().message();
      return d;
    }
    if (*k == 0) return d;
    d.out.append(buf.data(), *k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = pkg::unpack::codecs;
  fuzz::drainLayer(c::openLz4, data, size);
  const size_t limit = size * 64 + (8u << 20);
  auto piece = fuzz::pieceFor(size);
  Drained blocks = drain(c::detail::openLz4Threads(std::make_unique<fuzz::MemReader>(data, size, piece), 2), limit);
  Drained sequential = drain(c::detail::openLz4Sequential(std::make_unique<fuzz::MemReader>(data, size, piece)), limit);
  if (blocks.bounded || sequential.bounded) return 0;
  if (blocks.message != sequential.message)
    fuzz::fail("blocks and sequential messages differ", blocks.message + " / " + sequential.message);
  // Before an error, liblz4 drops what it decoded in the failing call, so
  // how much of the frame comes out depends on how the input arrived.
  const std::string& shorter = blocks.out.size() < sequential.out.size() ? blocks.out : sequential.out;
  const std::string& longer = blocks.out.size() < sequential.out.size() ? sequential.out : blocks.out;
  if (blocks.message.empty() ? blocks.out != sequential.out : longer.compare(0, shorter.size(), shorter) != 0)
    fuzz::fail("blocks and sequential output differ");
  return 0;
}

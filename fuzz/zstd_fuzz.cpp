// The zstd layer alone, as the unpacker stacks it over an archive file, and
// checked against the library's own streaming decoder; then the frames path
// on two workers against the sequential decoder, message for message and
// byte for byte (up to where a failing frame stops).
#include "codec.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/zstd_frames.h"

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
  fuzz::drainLayer(c::openZstd, data, size, fuzz::referenceZstd, {"frame window is larger than 512 MiB"});
  const size_t limit = size * 64 + (8u << 20);
  auto piece = fuzz::pieceFor(size);
  Drained frames = drain(c::detail::openZstdThreads(std::make_unique<fuzz::MemReader>(data, size, piece), 2), limit);
  Drained sequential = drain(c::detail::openZstdDirect(std::make_unique<fuzz::MemReader>(data, size, piece)), limit);
  if (frames.bounded || sequential.bounded) return 0;
  if (frames.message != sequential.message)
    fuzz::fail("frames and sequential messages differ", frames.message + " / " + sequential.message);
  // Before an error, libzstd gives out more or less of the failing frame
  // depending on how its input arrived: a sequential run read in other
  // sizes differs the same way. Those bytes are one decoding, cut apart.
  const std::string& shorter = frames.out.size() < sequential.out.size() ? frames.out : sequential.out;
  const std::string& longer = frames.out.size() < sequential.out.size() ? sequential.out : frames.out;
  if (frames.message.empty() ? frames.out != sequential.out : longer.compare(0, shorter.size(), shorter) != 0)
    fuzz::fail("frames and sequential output differ");
  return 0;
}

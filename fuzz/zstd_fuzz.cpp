// The zstd layer alone, as the unpacker stacks it over an archive file, and
// checked against the library's own streaming decoder; then the frames path
// on two workers, and the ring decoder they hand over to, against the
// streaming decoder, message for message and byte for byte (up to where a
// failing frame stops).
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
  // As large as the ring decoder's streaming pieces, so that libzstd
  // decodes the same frames in one go on either side.
  std::vector<char> buf(128 * 1024);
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
  Drained sequential = drain(c::detail::openZstdDirect(std::make_unique<fuzz::MemReader>(data, size, piece)), limit);
  if (sequential.bounded) return 0;
  const std::pair<const char*, Drained> others[] = {
      {"frames", drain(c::detail::openZstdThreads(std::make_unique<fuzz::MemReader>(data, size, piece), 2), limit)},
      {"ring", drain(c::detail::openZstdAhead(std::make_unique<fuzz::MemReader>(data, size, piece)), limit)},
  };
  for (const auto& [name, other] : others) {
    if (other.bounded) continue;
    if (other.message != sequential.message)
      fuzz::fail((std::string(name) + " and streaming messages differ").c_str(),
                 other.message + " / " + sequential.message);
    // Before an error, libzstd gives out more or less of the failing frame
    // depending on how its input arrived and how it is decoded: those bytes
    // are one decoding, cut apart.
    const std::string& shorter = other.out.size() < sequential.out.size() ? other.out : sequential.out;
    const std::string& longer = other.out.size() < sequential.out.size() ? sequential.out : other.out;
    if (other.message.empty() ? other.out != sequential.out : longer.compare(0, shorter.size(), shorter) != 0)
      fuzz::fail((std::string(name) + " and streaming output differ").c_str());
  }
  return 0;
}

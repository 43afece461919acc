// The bzip2 layer alone, as the unpacker stacks it over an archive file, and
// checked against the library's own streaming decoder. Two workers instead
// of one per processor: the same reader and its cutting into streams, at a
// cost per input that leaves time for fuzzing (the workers start with it).
#include "codec.h"
#include "pkg/unpack/codecs/bzip2_streams.h"

namespace {

base::Result<pkg::unpack::codecs::ReaderPtr> openBzip2TwoWorkers(pkg::unpack::codecs::ReaderPtr inner) {
  return pkg::unpack::codecs::detail::openBzip2Threads(std::move(inner), 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::drainLayer(openBzip2TwoWorkers, data, size, fuzz::referenceBzip2, {"randomised"});
}

// The brotli layer alone, as the unpacker stacks it over an archive file, and
// checked against the library's own streaming decoder.
#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::drainLayer(pkg::unpack::codecs::openBrotli, data, size, fuzz::referenceBrotli);
}

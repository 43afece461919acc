// One compression layer over the input, drained the way the tar reader
// drains it. A bomb is not the decoder's to stop: the run stops reading
// once the output passes a fixed multiple of the input plus a constant, so
// each input costs bounded time, and the layer must then close cleanly with
// its stream half read.
#pragma once

#include <memory>
#include <vector>

#include "pkg/unpack/codecs/codecs.h"
#include "support.h"

namespace fuzz {

using OpenLayer = base::Result<pkg::unpack::codecs::ReaderPtr> (*)(pkg::unpack::codecs::ReaderPtr);

inline int drainLayer(OpenLayer open, const uint8_t* data, size_t size) {
  auto layer = open(std::make_unique<MemReader>(data, size, pieceFor(size)));
  if (!layer) {
    if (layer.error().message().empty()) fail("empty open error");
    return 0;
  }
  const size_t limit = size * 64 + (8u << 20);
  std::vector<char> buf(64 * 1024);
  // One short read first: a layer must hand out any amount asked for.
  size_t want = 1, total = 0;
  while (total <= limit) {
    auto k = (*layer)->read(buf.data(), want);
    if (!k) {
      if (k.error().message().empty()) fail("empty read error");
      break;
    }
    if (*k == 0) break;
    if (*k > want) fail("read returned more than asked");
    total += *k;
    want = buf.size();
  }
  return 0;
}

}  // namespace fuzz

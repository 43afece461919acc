// The head of a made-up bzip2 stream that lets one libbz2 decoder take a
// stream up from one of its blocks, as if from its start: "BZh" and the
// level, then a block of a few bytes whose checksum is the combined checksum
// of the blocks before. The combined checksum libbz2 reaches at the end is
// then the stream's own, whatever number of blocks follow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/unpack/codecs/bzip2_bits.h"
#include "base/result.h"

namespace pkg::unpack::codecs::detail {

struct Bzip2ResumeHead {
  BitWriter bits;  // the header and the made-up block
  size_t skip;     // its decoded bytes, to be dropped
};

// bitOffset is where in its byte the next block starts: the head ends at the
// same offset, so the input after that byte follows byte for byte.
base::Result<Bzip2ResumeHead> bzip2ResumeHead(char level, uint32_t combined, unsigned bitOffset);

}  // namespace pkg::unpack::codecs::detail

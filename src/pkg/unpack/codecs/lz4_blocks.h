// The lz4 layer with a chosen number of decoding workers, for tests and
// benchmarks; openLz4() takes lz4Threads(). Also the sequential decoder
// alone, and where it takes over from the block path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/lz4_xxh32.h"

namespace pkg::unpack::codecs::detail {

inline constexpr size_t kLz4MaxWorkers = 4;

// The CPUs this process may run on, at most kLz4MaxWorkers.
size_t lz4Threads();

// The blocks of frames whose blocks are independent decoded on up to
// `threads` workers (1: on the caller's thread), handed out in order; from
// the first thing this path cannot vouch for on, the sequential decoder,
// so that bytes and messages are those of decoding in sequence.
base::Result<ReaderPtr> openLz4Threads(ReaderPtr inner, size_t threads);

// How many blocks a reader of openLz4Threads gave out decoded by its own
// path (0 for any other reader): what tests look at to know the path taken.
uint64_t lz4WholeBlocks(const base::Reader& r);

// A frame the block path began: the sequential decoder goes on from one of
// its blocks (or its end mark) and makes the checks of the frame's end.
struct Lz4Resume {
  unsigned blockSizeId = 7;  // 4 to 7: 64 KiB to 4 MiB
  bool blockChecksum = false;
  bool contentChecksum = false;
  uint64_t declaredSize = 0;  // 0: none declared
  uint64_t produced = 0;      // bytes of the frame given out so far
  Xxh32 hash;                 // over those bytes
};

// The sequential decoder (liblz4's frame decoder, the block API for legacy
// frames). sawFrame: a frame ended before inner's first byte, so the input
// may end there; resume: inner begins inside that frame.
base::Result<ReaderPtr> openLz4Sequential(ReaderPtr inner, bool sawFrame = false,
                                          std::optional<Lz4Resume> resume = std::nullopt);

}  // namespace pkg::unpack::codecs::detail

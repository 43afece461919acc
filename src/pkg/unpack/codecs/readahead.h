// Runs a reader on a second thread ahead of its consumer, through a fixed
// pool of blocks: memory stays at blockSize * blocks whatever the consumer
// does. The reader lends its blocks (base::LendingReader). Destroying it
// stops and joins the thread at once.
#pragma once

#include <memory>

#include "base/io.h"
#include "base/result.h"

namespace pkg::unpack::codecs::detail {

inline constexpr size_t kReadAheadBlockSize = 1 << 20;
inline constexpr size_t kReadAheadBlocks = 4;

struct ReadAheadOptions {
  size_t blockSize = kReadAheadBlockSize;
  size_t blocks = kReadAheadBlocks;
  // The first bytes are read on the consumer's thread, and the thread starts
  // only beyond them: short streams (small zip entries) then cost no thread.
  size_t startAfter = 0;
};

base::Result<std::unique_ptr<base::Reader>> startReadAhead(std::unique_ptr<base::Reader> source,
                                                           ReadAheadOptions options = {});

// For the costly decoders (zstd, xz, bzip2, brotli): decoding ahead of the
// unpacking speeds up large archives, while streams shorter than one block,
// such as most zip entries, stay on the caller's thread.
inline base::Result<std::unique_ptr<base::Reader>> decodeAhead(std::unique_ptr<base::Reader> decoder) {
  ReadAheadOptions ahead;
  ahead.startAfter = kReadAheadBlockSize;
  return startReadAhead(std::move(decoder), ahead);
}

}  // namespace pkg::unpack::codecs::detail

// The bzip2 layer with a chosen number of decoding threads, for tests and
// benchmarks; openBzip2() takes bzip2Threads().
#pragma once

#include <cstddef>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

// Files of many streams (as parallel compressors such as pbzip2 write them)
// are cut at stream starts, the streams decoded on threads and given out
// in order. A stream is taken whole into memory, so only streams up to this
// size are cut out; a file whose first stream is longer decodes on one
// thread as before, and so does the rest of a file from any stream that is
// longer or does not decode to its exact end.
inline constexpr size_t kBzip2MaxStream = 2u << 20;
// A stream that decodes to more than this (runs of one byte expand up to
// 50 times) is decoded on one thread from there on.
inline constexpr size_t kBzip2MaxOutput = 4u << 20;
inline constexpr size_t kBzip2MaxThreads = 8;

// The CPUs this process may run on, at most kBzip2MaxThreads.
size_t bzip2Threads();

// threads <= 1 decodes on the caller's thread, stream after stream.
base::Result<ReaderPtr> openBzip2Threads(ReaderPtr inner, size_t threads);

}  // namespace pkg::unpack::codecs::detail

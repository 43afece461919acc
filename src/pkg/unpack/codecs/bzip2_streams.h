// The bzip2 layer with a chosen number of decoding threads, for tests and
// benchmarks; openBzip2() takes bzip2Threads().
#pragma once

#include <cstddef>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

// Files of many streams (as parallel compressors such as pbzip2 write them)
// are cut at stream starts, the streams decoded on threads and given out
// in order. A stream is taken whole into memory, so only streams up to this
// size are cut out (pbzip2 -9 writes streams of at most 900 kB); a file
// whose first stream is longer decodes on one thread as before, and so does
// the rest of a file from any stream that is longer or does not decode to
// its exact end.
inline constexpr size_t kBzip2MaxStream = 1u << 20;
// A stream that decodes to more than this (pbzip2 -9: 900 kB; runs of one
// byte expand up to 50 times) is decoded on one thread from there on.
inline constexpr size_t kBzip2MaxOutput = 2u << 20;
// Each decoder holds 3.7 MB at level 9: six of them, and eight streams in
// flight, stay within 64 MiB for the whole unpacking.
inline constexpr size_t kBzip2MaxThreads = 6;

// The CPUs this process may run on, at most kBzip2MaxThreads.
size_t bzip2Threads();

// threads <= 1 decodes on the caller's thread, stream after stream.
base::Result<ReaderPtr> openBzip2Threads(ReaderPtr inner, size_t threads);

}  // namespace pkg::unpack::codecs::detail

// The bzip2 layer with a chosen number of decoding threads, for tests and
// benchmarks; openBzip2() takes bzip2Threads().
#pragma once

#include <cstddef>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

// A block whose output exceeds this (bzip2 -9: about 900 kB; runs of one
// byte expand up to 50 times) is checked by its worker and decoded again as
// it is given out, so that no worker holds more.
inline constexpr size_t kBzip2MaxHeld = 4u << 20;
// Each decoder holds 3.7 MB at level 9; sixteen of them and the blocks in
// flight stay within 256 MiB.
inline constexpr size_t kBzip2MaxThreads = 16;

// The CPUs this process may run on, at most kBzip2MaxThreads.
size_t bzip2Threads();

// threads <= 1 decodes on one thread, stream after stream; more decode the
// blocks of each stream on that many workers.
base::Result<ReaderPtr> openBzip2Threads(ReaderPtr inner, size_t threads);

// One decoder over the streams of inner, one after another. first: inner
// must hold a stream; otherwise it may also be empty.
ReaderPtr bzip2Sequential(ReaderPtr inner, bool first);

// The block path on threads workers (bzip2_blocks.cpp), decoded on the
// caller's thread as far as the order goes.
ReaderPtr bzip2Blocks(ReaderPtr inner, size_t threads);

}  // namespace pkg::unpack::codecs::detail

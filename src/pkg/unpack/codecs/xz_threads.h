// The xz layer with a chosen number of decoding threads, for tests and
// benchmarks; openXz() takes xzThreads().
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

// Memory for threaded decoding: every thread holds a block's input and
// output and its dictionary, and the decoder runs fewer threads rather than
// exceed this. Blocks of the common 24 MiB (xz -6 -T) allow four; with the
// writers' buffers a whole unpacking stays within 256 MiB.
inline constexpr uint64_t kXzThreadedMemLimit = 160ull << 20;
inline constexpr size_t kXzMaxThreads = 8;

// The CPUs this process may run on, at most kXzMaxThreads.
size_t xzThreads();

// threads <= 1 decodes on the caller's thread, as for single-block files.
base::Result<ReaderPtr> openXzThreads(ReaderPtr inner, size_t threads);

}  // namespace pkg::unpack::codecs::detail

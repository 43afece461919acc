// The xz layer with a chosen number of decoding threads, for tests and
// benchmarks; openXz() takes xzThreads().
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

// Memory for threaded decoding: every thread holds a block's input and
// output and its dictionary, and the decoder runs fewer threads rather than
// exceed this. Blocks of the common 24 MiB (xz -6 -T) take about 35 MiB a
// thread: 1 GiB lets some 28 threads run, an eighth of a small machine's
// memory fewer.
inline constexpr uint64_t kXzThreadedMemCap = 1ull << 30;
// The smaller of kXzThreadedMemCap and an eighth of physical memory.
uint64_t xzThreadedMemLimit();
// The affinity mask decides; this only keeps a huge machine sane.
inline constexpr size_t kXzMaxThreads = 64;

// The CPUs this process may run on, at most kXzMaxThreads.
size_t xzThreads();

// threads <= 1 decodes on the caller's thread, as for single-block files.
base::Result<ReaderPtr> openXzThreads(ReaderPtr inner, size_t threads);

}  // namespace pkg::unpack::codecs::detail

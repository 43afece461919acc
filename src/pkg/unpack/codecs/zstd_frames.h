// The zstd layer with a chosen number of decoding workers, for tests and
// benchmarks; openZstd() takes zstdThreads().
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

inline constexpr size_t kZstdMaxWorkers = 4;
// A frame that declares its content size, at most kZstdFrameMax, is decoded
// in one call into a buffer of that size (no window, no copy out of it).
inline constexpr uint64_t kZstdFrameMax = 8u << 20;
// Frames held at once, the one being given out included: as many as the
// workers, their decoded and compressed bytes within kZstdInFlight unless
// one frame alone is larger (pkg-mkpkg's frames of 2 MiB: some 2.3 MiB
// each, 9.2 MiB for four workers). Beyond this come one decoding context
// per worker.
inline constexpr size_t kZstdInFlight = 10u << 20;

// The CPUs this process may run on, at most kZstdMaxWorkers.
size_t zstdThreads();

// Frames that declare their size decoded on up to `threads` workers (1: on
// the caller's thread), handed out in order; from the first frame this path
// cannot vouch for on, the sequential decoder on its read-ahead thread, so
// that bytes and messages are those of decoding in sequence.
base::Result<ReaderPtr> openZstdThreads(ReaderPtr inner, size_t threads);

// How many frames a reader of openZstdThreads gave out decoded in one call
// (0 for any other reader): what tests look at to know the path taken.
uint64_t zstdWholeFrames(const base::Reader& r);

}  // namespace pkg::unpack::codecs::detail

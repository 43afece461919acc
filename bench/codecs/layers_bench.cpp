// The threaded layers on real archives, decoding to nothing (no files are
// written): xz on the caller's thread against xz on threads, and bzip2 the
// same. Inputs come from the environment, so nothing large lives in the repo:
//   XZ_INPUT     a .xz of many blocks (default: Debian's linux-source tarball)
//   BZIP2_INPUT  a .bz2, one stream of many blocks as bzip2 writes it or many
//                streams as pbzip2 does (default: the unpacking benchmark's
//                bzip2 -9 of the Linux tarball)
//   ZSTD_INPUT   a .zst of many frames that declare their size, as pkg-mkpkg
//                writes them (default: the install benchmark's package);
//                ZSTD_ONE_FRAME one frame (default: its tar --zstd package)
// A benchmark whose input is missing is skipped with a message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.h"
#include "pkg/unpack/codecs/bzip2_streams.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/readahead.h"
#include "pkg/unpack/codecs/xz_threads.h"
#include "pkg/unpack/codecs/zstd_frames.h"

namespace {

namespace c = pkg::unpack::codecs;

std::string inputPath(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return v != nullptr && *v != '\0' ? v : fallback;
}

using Open = base::Result<c::ReaderPtr> (*)(c::ReaderPtr, size_t);

// Decodes the file to its end with the given thread count (0: the layer's
// own choice); reports the decoded bytes per second.
void run(benchmark::State& state, const std::string& path, Open open, size_t ownChoice) {
  auto probe = base::openRead(path);
  if (!probe) {
    state.SkipWithError(("no input: " + path).c_str());
    return;
  }
  size_t threads = state.range(0) == 0 ? ownChoice : size_t(state.range(0));
  std::vector<char> buf(256 << 10);
  uint64_t total = 0;
  for (auto _ : state) {
    auto fd = base::openRead(path);
    if (!fd) throw std::runtime_error(fd.error().message());
    auto r = open(std::make_unique<base::FdReader>(fd->get(), path), threads);
    if (!r) throw std::runtime_error(r.error().message());
    total = 0;
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      if (!n) throw std::runtime_error(n.error().message());
      if (*n == 0) break;
      total += *n;
    }
  }
  state.counters["threads"] = double(threads);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_XzLayer(benchmark::State& state) {
  run(state, inputPath("XZ_INPUT", "/usr/src/linux-source-6.1.tar.xz"), c::detail::openXzThreads,
      c::detail::xzThreads());
}

void BM_Bzip2Layer(benchmark::State& state) {
  run(state, inputPath("BZIP2_INPUT", "/var/tmp/pkg-bench/unpack/src.tar.bz2"), c::detail::openBzip2Threads,
      c::detail::bzip2Threads());
}

void BM_ZstdLayer(benchmark::State& state) {
  run(state, inputPath("ZSTD_INPUT", "/var/tmp/pkg-bench/install/linux-mkpkg.pkg.tar.zst"),
      c::detail::openZstdThreads, c::detail::zstdThreads());
}

// The same frames through the streaming decoder on its read-ahead thread,
// as every zstd stream was decoded before the frames path.
base::Result<c::ReaderPtr> openZstdStreaming(c::ReaderPtr inner, size_t) {
  auto r = c::detail::openZstdDirect(std::move(inner));
  if (!r) return r.error();
  return c::detail::decodeAhead(std::move(*r));
}

void BM_ZstdLayerStreaming(benchmark::State& state) {
  run(state, inputPath("ZSTD_INPUT", "/var/tmp/pkg-bench/install/linux-mkpkg.pkg.tar.zst"), openZstdStreaming, 1);
}

void BM_ZstdLayerOneFrame(benchmark::State& state) {
  run(state, inputPath("ZSTD_ONE_FRAME", "/var/tmp/pkg-bench/install/linux.pkg.tar.zst"),
      c::detail::openZstdThreads, c::detail::zstdThreads());
}

}  // namespace

// Arg: threads (1: the caller's thread only; 0: what openXz/openBzip2 use).
BENCHMARK(BM_XzLayer)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZstdLayer)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZstdLayerStreaming)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZstdLayerOneFrame)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Bzip2Layer)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();

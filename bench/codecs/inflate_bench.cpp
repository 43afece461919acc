// DEFLATE engines (zlib and ISA-L) on the same ~100 MB input, and the gzip
// layer as the unpacking sees it. Run: codecs_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/inflate.h"

namespace {

namespace c = pkg::unpack::codecs;

// Source-tree-like text: words, identifiers and numbers with some noise,
// compressing about 3-4x, like real source archives.
const std::string& plain() {
  // Built on the first call and kept until the program ends; the fixed seed gives the same bytes
  // on every run, so timings stay comparable.
  static const std::string s = [] {
    std::mt19937 rng(42);
    const char* words[] = {"int ", "return ", "static ", "void ", "struct ", "(", ")", "{\n",
                           "}\n", ";\n", "if ", "else ", "for ", "while ", "const ", "char* ",
                           "size_t ", "= ", "+= ", "->", "#include <", ">\n", "//", " "};
    std::string out;
    out.reserve(100 << 20);
    // The size is tested before each append, so the text can end slightly past 104857600 bytes:
    // the longest piece is ten letters and a space, an overshoot of at most 10. Checks must
    // therefore use plain().size(), not the constant.
    while (out.size() < (100u << 20)) {
      unsigned k = rng() % 10;
      // Of the ten values, 0 to 6 pick a listed word, 7 and 8 a random identifier of 3 to 10
      // letters, and 9 a number below 100000.
      if (k < 7) {
        out += words[rng() % (sizeof words / sizeof *words)];
      } else if (k < 9) {
        for (int i = 3 + rng() % 8; i > 0; i--) out += char('a' + rng() % 26);
        out += ' ';
      } else {
        out += std::to_string(rng() % 100000);
      }
    }
    return out;
  }();
  return s;
}

// A negative windowBits makes zlib write raw deflate; 31 is 15 + 16, a 32 KiB window with gzip
// framing. The cache is keyed by the sign alone, so a second negative value would get the stream
// made for the first.
const std::string& packed(int windowBits) {
  static std::string raw, gz;
  std::string& s = windowBits < 0 ? raw : gz;
  if (s.empty()) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case length, which lets one Z_FINISH call complete the stream;
    // any result but Z_STREAM_END is thus an error. The string is cut to the real length
    // afterwards.
    s.resize(deflateBound(&zs, uLong(plain().size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain().data()));
    zs.avail_in = uInt(plain().size());
    zs.next_out = reinterpret_cast<Bytef*>(s.data());
    zs.avail_out = uInt(s.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    s.resize(zs.total_out);
    deflateEnd(&zs);
  }
  return s;
}

void runEngine(benchmark::State& state, std::unique_ptr<c::detail::Inflater> (*make)()) {
  // Fetched before the loop so that compressing the input is not timed.
  const std::string& in = packed(-15);
  plain();
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    // A finished inflater has used up its stream, so each iteration makes a new one and its setup
    // counts in the time.
    auto inf = make();
    size_t pos = 0, total = 0;
    for (bool done = false; !done;) {
      // Offers at most 128 KiB. The engine may take less when the output buffer fills; pos moves
      // by what was consumed, so the rest is offered again. Once the input is used up the chunk is
      // 0, and the loop goes on until the engine reports done.
      size_t chunk = std::min<size_t>(in.size() - pos, 128 << 10);
      auto s = inf->run(reinterpret_cast<const uint8_t*>(in.data()) + pos, chunk, out.data(), out.size());
      if (!s) throw std::runtime_error(s.error().message());
      pos += s->consumed;
      total += s->produced;
      done = s->done;
    }
    if (total != plain().size()) throw std::runtime_error("wrong size");
  }
  // Counts decoded bytes, not compressed ones, so the rate does not depend on how well the input
  // was packed.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain().size()));
}

void BM_InflateZlib(benchmark::State& state) { runEngine(state, c::detail::makeZlibInflater); }
void BM_InflateIsal(benchmark::State& state) { runEngine(state, c::detail::makeIsalInflater); }

class Mem : public base::Reader {
 public:
  // Keeps a reference, so the string must outlive the reader; the callers pass function-local
  // statics, which do.
  explicit Mem(const std::string& s) : s_(s) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // The last read is cut to what remains, and later ones return 0, which the layers' readers
    // also use for the end: with 10 bytes left, a request for 64 gives 10, then 0.
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// The whole layer: header, engine, CRC and trailer on the read-ahead thread.
void BM_GzipLayer(benchmark::State& state) {
  const std::string& in = packed(31);
  plain();
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    auto r = c::openGzip(std::make_unique<Mem>(in));
    if (!r) throw std::runtime_error(r.error().message());
    size_t total = 0;
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      if (!n) throw std::runtime_error(n.error().message());
      if (*n == 0) break;
      total += *n;
    }
    if (total != plain().size()) throw std::runtime_error("wrong size");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain().size()));
}

const std::string& zstdPacked() {
  static const std::string s = [] {
    // ZSTD_compress needs the whole output buffer up front, so it is sized for the worst case and
    // trimmed to the n bytes written.
    std::string out(ZSTD_compressBound(plain().size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), plain().data(), plain().size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
    out.resize(n);
    return out;
  }();
  return s;
}

// The zstd layer with a consumer that writes what it reads to a file, as
// unpacking does: arg 0 without the read-ahead thread, arg 1 as openZstd.
void BM_ZstdLayerToFile(benchmark::State& state) {
  std::string path = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : "/tmp") + "/codecs-bench-out";
  std::vector<char> buf(64 << 10);
  zstdPacked();  // made once, outside the timing
  for (auto _ : state) {
    // O_TRUNC empties the file left by the previous iteration, so each pass writes it from the
    // start.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open");
    auto r = state.range(0) == 1 ? c::openZstd(std::make_unique<Mem>(zstdPacked()))
                                 : c::detail::openZstdDirect(std::make_unique<Mem>(zstdPacked()));
    if (!r) throw std::runtime_error(r.error().message());
    // Moved into a local of the loop body, so the layer is destroyed before the next iteration and
    // its teardown is timed too.
    std::unique_ptr<base::Reader> layer = std::move(*r);
    for (;;) {
      auto n = layer->read(buf.data(), buf.size());
      if (!n) throw std::runtime_error(n.error().message());
      if (*n == 0) break;
      // A short write counts as a failure and is not retried.
      if (write(fd, buf.data(), *n) != ssize_t(*n)) throw std::runtime_error("write");
    }
    close(fd);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain().size()));
}

}  // namespace

// Wall-clock time throughout: the layers hand work to a second thread.
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InflateIsal)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_GzipLayer)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ZstdLayerToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

BENCHMARK_MAIN();

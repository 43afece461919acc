// zstd frames on several workers. A frame that declares its content size
// is cut out of the input by its block headers and decoded by one call of
// libzstd into a buffer of that size, on a worker, then handed out in
// order. Whatever this path cannot vouch for (no declared size, a frame too
// large to hold, a window over the limit, a legacy or dictionary frame, a
// block that is not plainly one, a cut, any failure of the decoding) goes to
// the sequential decoder from the start of that frame on, so that the bytes
// and the message are those of decoding in sequence.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "pkg/unpack/codecs/zstd_frames.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "base/workers.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/readahead.h"
#include "pkg/unpack/codecs/replay.h"

namespace pkg::unpack::codecs::detail {

namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;  // the low four bits are free
constexpr uint64_t kWindowMax = uint64_t(1) << 29;
constexpr size_t kBlockMax = 128u << 10;
// A skippable frame larger than this is left to the sequential decoder,
// which passes it without holding it.
constexpr size_t kSkippableHeldMax = 1u << 20;

// One frame (or skippable frame) as it lies in the input.
struct Piece {
  std::string raw;
  bool frame = false;  // false: a skippable frame, nothing to decode
  size_t size = 0;     // the declared content size
  std::unique_ptr<char[]> out;
  size_t capacity = 0;   // of out
  bool decoded = false;  // guarded by the reader's mutex
  bool done = false;     // likewise
  bool checked = false;  // the consumer saw it decoded
  size_t served = 0;
  size_t bytes() const { return raw.size() + size; }
};

class ZstdFramesReader : public base::LendingReader {
 public:
  ZstdFramesReader(ReaderPtr inner, size_t threads)
      : in_(std::make_unique<base::BufferedInput>(std::move(inner))), threads_(std::max<size_t>(threads, 1)) {}

  uint64_t wholeFrames() const { return wholeFrames_; }

  ~ZstdFramesReader() override {
    pool_.reset();  // joins before the pieces and contexts go
    for (ZSTD_DCtx* d : idle_) ZSTD_freeDCtx(d);
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    auto p = front();
    if (!p) return p.error();
    if (sequential_) return sequential_->read(buf, n);
    if (*p == nullptr) return size_t{0};
    const size_t k = std::min(n, (*p)->size - (*p)->served);
    std::memcpy(buf, (*p)->out.get() + (*p)->served, k);
    (*p)->served += k;
    return k;
  }

  // The rest of the frame at hand, in the buffer it was decoded into: it is
  // recycled only at a later call.
  base::Result<std::span<const uint8_t>> lend() override {
    auto p = front();
    if (!p) return p.error();
    if (sequential_) return lendSequential();
    if (*p == nullptr) return std::span<const uint8_t>();
    std::span<const uint8_t> v(reinterpret_cast<const uint8_t*>((*p)->out.get()) + (*p)->served,
                               (*p)->size - (*p)->served);
    (*p)->served = (*p)->size;
    return v;
  }

 private:
  // The decoded frame with bytes left to give out, the ones given out
  // retired; nullptr at the end, or once the sequential decoder has taken
  // over.
  base::Result<Piece*> front() {
    for (;;) {
      if (sequential_) return nullptr;
      fillPipeline();
      if (queue_.empty()) {
        if (handover_) {
          if (auto s = handOver(); !s) return s.error();
          continue;
        }
        return nullptr;
      }
      Piece& p = *queue_.front();
      if (p.frame && !p.checked) {
        bool decoded;
        {
          std::unique_lock lock(m_);
          done_.wait(lock, [&] { return p.done; });
          decoded = p.decoded;
        }
        if (!decoded) {
          if (auto s = handOver(); !s) return s.error();
          continue;
        }
        p.checked = true;
        wholeFrames_++;
      }
      if (p.served < p.size) return &p;
      retire();
    }
  }

  base::Result<std::span<const uint8_t>> lendSequential() {
    if (auto* l = dynamic_cast<base::LendingReader*>(sequential_.get())) return l->lend();
    if (!spare_) spare_.reset(new char[kSpareSize]);
    auto k = sequential_->read(spare_.get(), kSpareSize);
    if (!k) return k.error();
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(spare_.get()), *k);
  }

  // Where the sequential decoder takes over, once the queue is out: the
  // bytes of the frame taken so far, then the input or its failure.
  struct Handover {
    std::string raw;
    std::optional<base::Error> failure;
  };

  // Takes frames off the input until the memory in flight is used, the
  // input ends, or the sequential decoder must take over.
  void fillPipeline() {
    while (!handover_ && !ended_ && (queue_.empty() || (held_ < kZstdInFlight && queue_.size() < threads_)))
      takeFrame();
  }

  void takeFrame() {
    auto got = in_->ensure(kFrameHeaderMax);
    if (!got) return handOverHere(std::string(), got.error());
    const size_t avail = in_->avail();
    if (avail == 0) {
      // The input may end between frames, after at least one.
      if (sawFrame_) {
        ended_ = true;
      } else {
        handOverHere(std::string());
      }
      return;
    }
    if (avail < 8) return handOverHere(std::string());
    const uint8_t* p = in_->data();
    const uint32_t magic = base::le32(p);
    if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
      const size_t size = base::le32(p + 4);
      if (size > kSkippableHeldMax) return handOverHere(std::string());
      auto piece = std::make_shared<Piece>();
      if (!take(piece->raw, 8 + size)) return;
      push(std::move(piece));
      return;
    }
    if (magic != kFrameMagic) return handOverHere(std::string());
    ZSTD_frameHeader h{};
    if (ZSTD_getFrameHeader(&h, p, avail) != 0 || h.frameType != ZSTD_frame || h.dictID != 0 ||
        h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || h.frameContentSize > kZstdFrameMax ||
        h.windowSize > kWindowMax)
      return handOverHere(std::string());
    auto piece = std::make_shared<Piece>();
    piece->frame = true;
    piece->size = size_t(h.frameContentSize);
    const size_t blockMax = size_t(std::min<uint64_t>(h.windowSize, kBlockMax));
    // No encoder writes more than this; a frame that does is streamed.
    const size_t rawMax = ZSTD_compressBound(piece->size) + (64u << 10);
    std::string& raw = piece->raw;
    // Growing the frame's bytes block by block would copy them over and
    // over: a string of an earlier frame, or room for a well-packed one.
    if (!recycledRaw_.empty()) {
      raw = std::move(recycledRaw_.back());
      recycledRaw_.pop_back();
    }
    raw.reserve(std::min(rawMax, piece->size / 2 + (64u << 10)));
    if (!take(raw, h.headerSize)) return;
    for (bool last = false; !last;) {
      auto hb = in_->ensure(3);
      if (!hb) return handOverHere(std::move(raw), hb.error());
      if (!*hb) return handOverHere(std::move(raw));
      const uint32_t header = uint32_t(in_->data()[0]) | uint32_t(in_->data()[1]) << 8 |
                              uint32_t(in_->data()[2]) << 16;
      last = (header & 1) != 0;
      const uint32_t type = (header >> 1) & 3;
      const size_t blockSize = header >> 3;
      if (type == 3 || blockSize > blockMax) return handOverHere(std::move(raw));
      const size_t stored = type == 1 ? 1 : blockSize;  // an RLE block stores its byte
      if (raw.size() + 3 + stored > rawMax) return handOverHere(std::move(raw));
      if (!take(raw, 3 + stored)) return;
    }
    if (h.checksumFlag != 0 && !take(raw, 4)) return;
    push(std::move(piece));
  }

  // Appends the next n input bytes to raw; on a cut or a failure, hands
  // over with what was taken.
  bool take(std::string& raw, size_t n) {
    const size_t old = raw.size();
    raw.resize(old + n);
    auto k = base::readFull(*in_, raw.data() + old, n);
    if (!k) {
      raw.resize(old);
      handOverHere(std::move(raw), k.error());
      return false;
    }
    if (*k < n) {
      raw.resize(old + *k);
      handOverHere(std::move(raw));
      return false;
    }
    return true;
  }

  void handOverHere(std::string raw, std::optional<base::Error> failure = std::nullopt) {
    if (failure) {
      // What arrived before the failure comes first, as it would have.
      raw.append(reinterpret_cast<const char*>(in_->data()), in_->avail());
      in_->consume(in_->avail());
    }
    handover_ = Handover{std::move(raw), std::move(failure)};
  }

  void push(std::shared_ptr<Piece> piece) {
    sawFrame_ = true;
    held_ += piece->bytes();
    queue_.push_back(piece);
    if (!piece->frame) return;
    if (!recycled_.empty() && recycledCapacity_ >= piece->size) {
      piece->out = std::move(recycled_.back());
      piece->capacity = recycledCapacity_;
      recycled_.pop_back();
    } else {
      piece->out.reset(new (std::nothrow) char[std::max<size_t>(piece->size, 1)]);
      piece->capacity = piece->size;
    }
    auto job = [this, piece] {
      decode(*piece);
      return base::Status{};
    };
    // The first frame is decoded here: a stream of one small frame (a zip
    // entry) then costs no thread.
    if (!pool_ && submitted_ > 0 && threads_ > 1) pool_ = std::make_unique<base::Workers>(threads_);
    submitted_++;
    if (pool_) {
      pool_->submit(std::move(job));
    } else {
      (void)job();
    }
  }

  void decode(Piece& p) {
    bool ok = false;
    ZSTD_DCtx* d = takeContext();
    if (d != nullptr && p.out) {
      const size_t rc = ZSTD_decompressDCtx(d, p.out.get(), p.size, p.raw.data(), p.raw.size());
      ok = !ZSTD_isError(rc) && rc == p.size;
    }
    std::lock_guard lock(m_);
    if (d != nullptr) idle_.push_back(d);
    p.decoded = ok;
    p.done = true;
    done_.notify_all();
  }

  ZSTD_DCtx* takeContext() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        ZSTD_DCtx* d = idle_.back();
        idle_.pop_back();
        return d;
      }
    }
    return ZSTD_createDCtx();
  }

  // The front piece is given out: its buffer is kept for a later frame
  // (fresh pages cost more than the copy), no more buffers than frames
  // may be in flight.
  void retire() {
    Piece& p = *queue_.front();
    held_ -= p.bytes();
    if (p.out && p.capacity >= recycledCapacity_ && queue_.size() - 1 + recycled_.size() < threads_) {
      if (p.capacity > recycledCapacity_) recycled_.clear();
      recycledCapacity_ = p.capacity;
      recycled_.push_back(std::move(p.out));
    }
    if (p.frame && recycledRaw_.size() < threads_) {
      p.raw.clear();
      recycledRaw_.push_back(std::move(p.raw));
    }
    queue_.pop_front();
  }

  // The sequential decoder from the front of the queue on: every frame not
  // yet given out, the frame being taken, then the rest of the input.
  base::Status handOver() {
    pool_.reset();
    std::string held;
    for (const auto& p : queue_) held += p->raw;
    queue_.clear();
    ReaderPtr rest;
    if (handover_) {
      held += handover_->raw;
      if (handover_->failure) rest = std::make_unique<Failing>(*handover_->failure);
    }
    if (!rest) rest = std::move(in_);
    handover_.reset();
    auto seq = openZstdDirect(std::make_unique<Replay>(std::move(held), std::move(rest)));
    if (!seq) return seq.error();
    auto ahead = decodeAhead(std::move(*seq));
    if (!ahead) return ahead.error();
    sequential_ = std::move(*ahead);
    return {};
  }

  static constexpr size_t kFrameHeaderMax = 18;  // magic, descriptor, window, dictionary id, content size

  std::unique_ptr<base::BufferedInput> in_;
  const size_t threads_;
  bool sawFrame_ = false;
  bool ended_ = false;
  std::optional<Handover> handover_;

  std::deque<std::shared_ptr<Piece>> queue_;  // in order, the front being given out
  size_t held_ = 0;                           // bytes of the queued pieces
  std::vector<std::unique_ptr<char[]>> recycled_;
  std::vector<std::string> recycledRaw_;  // emptied, their room kept
  size_t recycledCapacity_ = 0;
  uint64_t submitted_ = 0;
  uint64_t wholeFrames_ = 0;

  std::mutex m_;
  std::condition_variable done_;
  std::vector<ZSTD_DCtx*> idle_;  // guarded by m_
  std::unique_ptr<base::Workers> pool_;

  ReaderPtr sequential_;
  // Lent from when the sequential decoder does not lend itself.
  static constexpr size_t kSpareSize = 128u << 10;
  std::unique_ptr<char[]> spare_;
};

}  // namespace

uint64_t zstdWholeFrames(const base::Reader& r) {
  const auto* z = dynamic_cast<const ZstdFramesReader*>(&r);
  return z != nullptr ? z->wholeFrames() : 0;
}

size_t zstdThreads() { return base::workerCount(kZstdMaxWorkers); }

base::Result<ReaderPtr> openZstdThreads(ReaderPtr inner, size_t threads) {
  return ReaderPtr(std::make_unique<ZstdFramesReader>(std::move(inner), threads));
}

}  // namespace pkg::unpack::codecs::detail

namespace pkg::unpack::codecs {

base::Result<ReaderPtr> openZstd(ReaderPtr inner) {
  return detail::openZstdThreads(std::move(inner), detail::zstdThreads());
}

}  // namespace pkg::unpack::codecs

// zstd frames (and skippable frames) one after another, in sequence: the
// path for frames without a declared size, or too large to hold, and for
// whatever zstd_frames.cpp hands over. Two decoders: libzstd's streaming one
// (openZstdDirect), which copies every byte out of its window, and the one
// the unpacking uses (openZstdAhead), which decodes block by block into a
// ring that holds the window and lends the decoded bytes from there, on a
// thread of its own; frames it does not take (legacy, skippable, with a
// dictionary, not a frame at all) pass through the streaming decoder into
// the same ring.
#define ZSTD_STATIC_LINKING_ONLY  // the block-by-block decoder
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/readahead.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "zstd";
constexpr int kWindowLogMax = 29;  // 512 MiB
constexpr uint64_t kWindowMax = uint64_t(1) << kWindowLogMax;
constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr size_t kFrameHeaderMax = 18;  // magic, descriptor, window, dictionary id, content size

base::Error err(const std::string& what) { return detail::codecError(kName, what); }

base::Error windowTooLarge() { return err("frame window is larger than 512 MiB"); }

base::Error codeError(size_t rc) {
  switch (ZSTD_getErrorCode(rc)) {
    case ZSTD_error_frameParameter_windowTooLarge:
      return windowTooLarge();
    case ZSTD_error_checksum_wrong:
      return err("checksum mismatch");
    case ZSTD_error_prefix_unknown:
      return err("invalid header");
    case ZSTD_error_memory_allocation:
      return err("out of memory");
    case ZSTD_error_corruption_detected:
    // A frame short of or beyond its declared size, as libzstd says it when
    // the whole frame arrived in one read; block by block it is corruption.
    case ZSTD_error_srcSize_wrong:
    case ZSTD_error_dstSize_tooSmall:
      return err("data is corrupt");
    default: {
      std::string m = ZSTD_getErrorName(rc);
      if (!m.empty()) m[0] = char(std::tolower(static_cast<unsigned char>(m[0])));
      return err(m);
    }
  }
}

// libzstd applies its window limit only where it buffers the window; a
// frame it can decode in one go would pass. The limit is checked here on
// every frame header instead, whatever the read sizes.
base::Status checkWindow(base::BufferedInput& in) {
  auto got = in.ensure(6);
  if (!got) return got.error();
  if (!*got || base::le32(in.data()) != kFrameMagic) return {};  // libzstd's to judge
  const uint8_t* p = in.data();
  uint8_t fhd = p[4];
  uint64_t window;
  if ((fhd & 0x20) == 0) {
    uint8_t wd = p[5];
    uint64_t base = uint64_t(1) << (10 + (wd >> 3));
    window = base + (base / 8) * (wd & 7);
  } else {
    // A single-segment frame's window is its content size.
    static constexpr size_t kDictIdSize[] = {0, 1, 2, 4};
    static constexpr size_t kContentSizeSize[] = {1, 2, 4, 8};
    size_t at = 5 + kDictIdSize[fhd & 3];
    size_t len = kContentSizeSize[fhd >> 6];
    got = in.ensure(at + len);
    if (!got) return got.error();
    if (!*got) return {};
    p = in.data();
    window = 0;
    for (size_t i = 0; i < len; i++) window |= uint64_t(p[at + i]) << (8 * i);
    if (len == 2) window += 256;
  }
  if (window > kWindowMax) return windowTooLarge();
  return {};
}

// The content size the frame header at the input declares, if any.
unsigned long long declaredSize(base::BufferedInput& in) {
  auto got = in.ensure(kFrameHeaderMax);
  if (!got) return ZSTD_CONTENTSIZE_UNKNOWN;  // the decoder meets the same failure
  // Legacy (pre-RFC) frames keep libzstd's own handling.
  if (in.avail() < 4 || base::le32(in.data()) != kFrameMagic) return ZSTD_CONTENTSIZE_UNKNOWN;
  unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.avail());
  return size == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : size;
}

class ZstdReader : public base::Reader {
 public:
  explicit ZstdReader(ReaderPtr inner) : in_(std::move(inner)), dctx_(ZSTD_createDCtx()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }

  base::Status init() {
    if (dctx_ == nullptr) return err("out of memory");
    size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kWindowLogMax);
    if (ZSTD_isError(rc)) return codeError(rc);
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    while (n > 0 && !done_) {
      auto f = in_.fill();
      if (!f) return f.error();
      if (!*f && !inFrame_) {
        // The input may end only between frames, and after at least one.
        if (!sawFrame_) return err("unexpected EOF");
        done_ = true;
        break;
      }
      if (!inFrame_ && *f) {
        if (auto s = checkWindow(in_); !s) return s.error();
        frameSize_ = declaredSize(in_);
        produced_ = 0;
      }
      // At the end of the input the decoder may still hold decoded bytes.
      ZSTD_inBuffer ib{*f ? in_.data() : nullptr, *f ? in_.avail() : 0, 0};
      ZSTD_outBuffer ob{buf, n, 0};
      size_t rc = ZSTD_decompressStream(dctx_, &ob, &ib);
      in_.consume(ib.pos);
      if (ZSTD_isError(rc)) return codeError(rc);
      sawFrame_ = true;
      inFrame_ = rc != 0;
      produced_ += ob.pos;
      // libzstd compares a frame's declared size with what it decoded only
      // when the whole frame fits the output at once; smaller reads would
      // let a frame short of its size pass.
      if (!inFrame_ && frameSize_ != ZSTD_CONTENTSIZE_UNKNOWN && produced_ != frameSize_) return err("data is corrupt");
      if (!*f && ob.pos == 0 && inFrame_) return err("unexpected EOF");
      if (ob.pos > 0) return ob.pos;
    }
    return size_t{0};
  }

 private:
  base::BufferedInput in_;
  ZSTD_DCtx* dctx_;
  unsigned long long frameSize_ = ZSTD_CONTENTSIZE_UNKNOWN;
  unsigned long long produced_ = 0;
  bool inFrame_ = false;
  bool sawFrame_ = false;
  bool done_ = false;
};

// The sequential decoder the unpacking uses. Standard frames are decoded
// block by block (libzstd's buffer-less decoder) straight into a ring of at
// least ZSTD_decodingBufferSize_min bytes, which keeps the window in place;
// each block goes next to the one before until a whole block no longer fits
// before the ring's end, and then to its start (the rest of that lap is a
// hole the consumer passes). Decoded bytes are lent from the ring where they
// lie; what the consumer has let go of tells the decoder what it may
// overwrite. The first bytes are decoded on the consumer's thread, as
// decodeAhead does, and the rest on a thread of the reader's own.
class ZstdAhead : public base::LendingReader {
 public:
  ZstdAhead(ReaderPtr inner, size_t startAfter) : in_(std::move(inner), kInputCapacity), startAfter_(startAfter) {}

  ~ZstdAhead() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    roomCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ZSTD_freeDCtx(blocks_);
    ZSTD_freeDCtx(stream_);
  }

  base::Status init() {
    blocks_ = ZSTD_createDCtx();
    stream_ = ZSTD_createDCtx();
    if (blocks_ == nullptr || stream_ == nullptr) return err("out of memory");
    size_t rc = ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kWindowLogMax);
    if (ZSTD_isError(rc)) return codeError(rc);
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (at_ == lentEnd_) {
      if (auto s = take(); !s) return s.error();
      if (at_ == lentEnd_) return size_t{0};
    }
    const size_t k = size_t(std::min<uint64_t>(n, lentEnd_ - at_));
    std::memcpy(buf, lent_ + (at_ - lentStart_), k);
    at_ += k;
    return k;
  }

  base::Result<std::span<const uint8_t>> lend() override {
    if (at_ == lentEnd_) {
      if (auto s = take(); !s) return s.error();
    }
    std::span<const uint8_t> v(lent_ + (at_ - lentStart_), size_t(lentEnd_ - at_));
    at_ = lentEnd_;
    return v;
  }

 private:
  // Compressed blocks are taken whole from the input.
  static constexpr size_t kInputCapacity = 256u << 10;
  // The decoder may run up to the ring's size less a block ahead of the
  // consumer: at least this much, as the read-ahead blocks allow.
  static constexpr size_t kAhead = detail::kReadAheadBlocks * detail::kReadAheadBlockSize;
  // At most this much lent at once, so that the decoder gets room back
  // as the consumer goes.
  static constexpr size_t kLendMax = detail::kReadAheadBlockSize;
  static constexpr size_t kStreamChunk = 128u << 10;
  // libzstd may read a few bytes past a match at the ring's end.
  static constexpr size_t kSlack = 64;

  enum class Mode { kBetween, kBlocks, kStream };

  // --- the consumer's side ---

  // Lets go of the span lent last and waits for the next one; none at the
  // end (or after a failure, returned once the bytes before it are out).
  base::Status take() {
    if (!thread_.joinable() && !done_) {
      // Not threaded yet: the decoding runs here, the consumer being idle.
      release();
      while (!done_ && put_ < startAfter_ && !bytesReady()) {
        auto r = step();
        if (!r) err_ = r.error();
        if (!r || !*r) done_ = true;
      }
      if (!done_ && !bytesReady()) {
        try {
          thread_ = std::thread([this] { produce(); });
        } catch (const std::system_error& e) {
          return base::Error(std::string("starting read-ahead thread: ") + e.what());
        }
      }
    }
    std::unique_lock lock(m_);
    release();
    waitingForBytes_ = true;
    bytesCv_.wait(lock, [&] { return bytesReady() || done_; });
    waitingForBytes_ = false;
    if (!bytesReady()) {
      if (err_) return *err_;
      return {};
    }
    const size_t off = size_t((taken_ - base_) % size_);
    uint64_t end = std::min<uint64_t>({put_, taken_ + (size_ - off), taken_ + kLendMax});
    if (holeStart_ > taken_) end = std::min(end, holeStart_);
    lent_ = ring_.get() + off;
    lentStart_ = at_ = taken_;
    lentEnd_ = end;
    return {};
  }

  // Under m_ (or before the thread): the span lent last is the decoder's
  // again.
  void release() {
    if (lentEnd_ > taken_) {
      taken_ = lentEnd_;
      if (waitingForRoom_) roomCv_.notify_one();
    }
  }

  // Under m_: whether decoded bytes wait at taken_ (a hole passed).
  bool bytesReady() {
    if (taken_ == holeStart_ && holeEnd_ > holeStart_) taken_ = holeEnd_;
    return put_ > taken_;
  }

  // --- the decoder's side ---

  void produce() {
    for (;;) {
      auto r = step();
      std::lock_guard lock(m_);
      if (stop_) return;
      if (!r || !*r) {
        if (!r) err_ = r.error();
        done_ = true;
        bytesCv_.notify_one();
        return;
      }
    }
  }

  // One piece of decoding: a frame's start, one unit of the block decoder,
  // or one call of the streaming one. False at the end of the stream, or
  // when the reader goes away.
  base::Result<bool> step() {
    switch (mode_) {
      case Mode::kBetween:
        return startFrame();
      case Mode::kBlocks:
        return blockStep();
      case Mode::kStream:
        return streamStep();
    }
    return false;
  }

  base::Result<bool> startFrame() {
    auto f = in_.fill();
    if (!f) return f.error();
    if (!*f) {
      // The input may end only between frames, and after at least one.
      if (!sawFrame_) return err("unexpected EOF");
      return false;
    }
    if (auto s = checkWindow(in_); !s) return s.error();
    frameSize_ = declaredSize(in_);
    produced_ = 0;
    sawFrame_ = true;
    ZSTD_frameHeader h{};
    const bool blocks = in_.avail() >= 4 && base::le32(in_.data()) == kFrameMagic &&
                        ZSTD_getFrameHeader(&h, in_.data(), in_.avail()) == 0 && h.frameType == ZSTD_frame &&
                        h.dictID == 0 &&
                        (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || h.frameContentSize > kStreamChunk);
    if (!blocks) {
      // Whatever else comes is the streaming decoder's to take or refuse.
      // So is a frame small enough for it to decode in one go: libzstd
      // judges damage there by its whole-frame decoder, which names some
      // faults otherwise than its block decoder (or finds some it passes).
      if (auto s = ringOf(kAhead + 2 * kStreamChunk); !s) return s.error();
      mode_ = Mode::kStream;
      return !stopping_;
    }
    const size_t need = ZSTD_decodingBufferSize_min(h.windowSize, h.frameContentSize);
    if (ZSTD_isError(need)) return codeError(need);
    if (auto s = ringOf(std::max(need, kAhead + 2 * size_t(h.blockSizeMax))); !s) return s.error();
    const size_t rc = ZSTD_decompressBegin(blocks_);
    if (ZSTD_isError(rc)) return codeError(rc);
    blockMax_ = h.blockSizeMax;
    mode_ = Mode::kBlocks;
    return !stopping_;
  }

  base::Result<bool> blockStep() {
    const size_t need = ZSTD_nextSrcSizeToDecompress(blocks_);
    const ZSTD_nextInputType_e type = ZSTD_nextInputType(blocks_);
    // Nothing more to take is the frame's end, unless a block of no bytes
    // is next.
    if (need == 0 && type == ZSTDnit_frameHeader) return endFrame();
    if (need > kInputCapacity - base::BufferedInput::kRewind) return err("data is corrupt");
    auto got = in_.ensure(need);
    if (!got) return got.error();
    if (!*got) return err("unexpected EOF");
    const bool block = type == ZSTDnit_block || type == ZSTDnit_lastBlock;
    uint8_t* dst = block ? reserve(blockMax_) : ring_.get() + (put_ - base_) % size_;
    if (dst == nullptr) return false;
    const size_t rc = ZSTD_decompressContinue(blocks_, dst, block ? blockMax_ : 0, in_.data(), need);
    if (ZSTD_isError(rc)) return codeError(rc);
    in_.consume(need);
    commit(rc);
    return true;
  }

  base::Result<bool> streamStep() {
    auto f = in_.fill();
    if (!f) return f.error();
    uint8_t* dst = reserve(kStreamChunk);
    if (dst == nullptr) return false;
    // At the end of the input the decoder may still hold decoded bytes.
    ZSTD_inBuffer ib{*f ? in_.data() : nullptr, *f ? in_.avail() : 0, 0};
    ZSTD_outBuffer ob{dst, kStreamChunk, 0};
    const size_t rc = ZSTD_decompressStream(stream_, &ob, &ib);
    in_.consume(ib.pos);
    if (ZSTD_isError(rc)) return codeError(rc);
    commit(ob.pos);
    if (rc == 0) return endFrame();
    if (!*f && ob.pos == 0) return err("unexpected EOF");
    return true;
  }

  base::Result<bool> endFrame() {
    // As in the streaming reader: a frame short of its declared size must
    // not pass, however it was read.
    if (frameSize_ != ZSTD_CONTENTSIZE_UNKNOWN && produced_ != frameSize_) return err("data is corrupt");
    mode_ = Mode::kBetween;
    return true;
  }

  // A ring of at least n bytes; a larger one only once the consumer has
  // let go of every byte.
  base::Status ringOf(size_t n) {
    if (size_ >= n) return {};
    std::unique_lock lock(m_);
    waitingForRoom_ = true;
    roomCv_.wait(lock, [&] { return stop_ || (!bytesReady() && taken_ == put_); });
    waitingForRoom_ = false;
    if (stop_) {
      stopping_ = true;
      return {};
    }
    ring_.reset();
    size_ = 0;
    ring_.reset(new (std::nothrow) uint8_t[n + kSlack]);
    if (!ring_) return err("out of memory");
    size_ = n;
    base_ = holeStart_ = holeEnd_ = put_;
    return {};
  }

  // Room for n bytes in one piece at the write position, once the consumer
  // has let go of them; nullptr when the reader goes away.
  uint8_t* reserve(size_t n) {
    std::unique_lock lock(m_);
    const size_t off = size_t((put_ - base_) % size_);
    const size_t skip = size_ - off < n ? size_ - off : 0;
    waitingForRoom_ = true;
    roomCv_.wait(lock, [&] {
      (void)bytesReady();  // a hole the consumer stands at is let go of too
      return stop_ || put_ + skip + n - taken_ <= size_;
    });
    waitingForRoom_ = false;
    if (stop_) return nullptr;
    if (skip > 0) {
      holeStart_ = put_;
      put_ += skip;
      holeEnd_ = put_;
    }
    return ring_.get() + (put_ - base_) % size_;
  }

  void commit(size_t n) {
    if (n == 0) return;
    produced_ += n;
    std::lock_guard lock(m_);
    put_ += n;
    if (waitingForBytes_) bytesCv_.notify_one();
  }

  // The decoder's own (on the thread once it runs).
  base::BufferedInput in_;
  ZSTD_DCtx* blocks_ = nullptr;
  ZSTD_DCtx* stream_ = nullptr;
  Mode mode_ = Mode::kBetween;
  size_t blockMax_ = 0;
  unsigned long long frameSize_ = ZSTD_CONTENTSIZE_UNKNOWN;
  unsigned long long produced_ = 0;
  bool sawFrame_ = false;
  bool stopping_ = false;
  const size_t startAfter_;

  // Guarded by m_ once the thread runs; the ring itself is written only by
  // the decoder, past put_, and read by the consumer, before it.
  std::mutex m_;
  std::condition_variable bytesCv_;
  std::condition_variable roomCv_;
  std::unique_ptr<uint8_t[]> ring_;
  size_t size_ = 0;
  uint64_t base_ = 0;  // where the ring's first byte stands in the stream
  uint64_t put_ = 0;    // decoded up to here
  uint64_t taken_ = 0;  // the consumer has let go of everything before
  uint64_t holeStart_ = 0, holeEnd_ = 0;
  bool done_ = false;
  std::optional<base::Error> err_;
  bool stop_ = false;
  bool waitingForBytes_ = false;
  bool waitingForRoom_ = false;

  // The consumer's own: the span lent last, and how far read() took it.
  const uint8_t* lent_ = nullptr;
  uint64_t lentStart_ = 0, lentEnd_ = 0, at_ = 0;

  std::thread thread_;
};

}  // namespace

base::Result<ReaderPtr> detail::openZstdDirect(ReaderPtr inner) {
  auto r = std::make_unique<ZstdReader>(std::move(inner));
  if (auto s = r->init(); !s) return s.error();
  return ReaderPtr(std::move(r));
}

base::Result<ReaderPtr> detail::openZstdAhead(ReaderPtr inner) {
  auto r = std::make_unique<ZstdAhead>(std::move(inner), kReadAheadBlockSize);
  if (auto s = r->init(); !s) return s.error();
  return ReaderPtr(std::move(r));
}

}  // namespace pkg::unpack::codecs

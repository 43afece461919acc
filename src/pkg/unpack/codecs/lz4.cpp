// lz4: frames one after another to the end of the input, each in the frame
// format (LZ4F) or in the legacy format, with skippable frames wherever they
// stand. Bytes after a frame that begin no frame are an error. This is the
// sequential decoder; lz4_blocks.cpp decodes blocks on workers ahead of it
// and hands over to it, inside a frame if need be.
#include <lz4.h>
#include <lz4frame.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/lz4_blocks.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "lz4";
constexpr uint32_t kLegacyMagic = 0x184C2102;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr size_t kLegacyBlockSize = 8 << 20;

base::Error err(const std::string& what) { return detail::codecError(kName, what); }

bool isSkippable(uint32_t magic) { return (magic & kSkippableMask) == LZ4F_MAGIC_SKIPPABLE_START; }

base::Error frameError(size_t code) {
  std::string m = LZ4F_getErrorName(code);
  if (m.rfind("ERROR_", 0) == 0) m.erase(0, 6);
  if (m == "blockChecksum_invalid" || m == "contentChecksum_invalid") return err("checksum mismatch");
  if (m == "frameSize_wrong") return err("content size mismatch");
  if (m == "allocation_failed") return err("out of memory");
  if (m == "maxBlockSize_invalid" || m == "blockMode_invalid" || m == "parameter_invalid" ||
      m == "headerVersion_wrong" || m == "reservedFlag_set" || m == "headerChecksum_invalid" ||
      m == "frameType_unknown") {
    return err("invalid frame header");
  }
  return err("data is corrupt");
}

class Lz4Reader : public base::Reader {
 public:
  Lz4Reader(ReaderPtr inner, bool sawFrame) : in_(std::move(inner)), sawFrame_(sawFrame) {}
  ~Lz4Reader() override {
    if (dctx_ != nullptr) LZ4F_freeDecompressionContext(dctx_);
  }

  // Goes on inside a frame begun elsewhere: liblz4 is given a made-up
  // header with the frame's block size and block checksums, and this
  // reader makes the checks of the frame's end that liblz4 then cannot.
  base::Status resume(const detail::Lz4Resume& r) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) return err("out of memory");
    uint8_t head[7] = {0x04, 0x22, 0x4d, 0x18, uint8_t(0x60 | (r.blockChecksum ? 0x10 : 0)),
                       uint8_t(r.blockSizeId << 4), 0};
    head[6] = uint8_t(detail::Xxh32::of(head + 4, 2) >> 8);
    char none = 0;
    size_t dstSize = 0, srcSize = sizeof head;
    size_t hint = LZ4F_decompress(dctx_, &none, &dstSize, head, &srcSize, nullptr);
    if (LZ4F_isError(hint) || srcSize != sizeof head) return err("invalid frame header");
    resumed_ = r;
    mode_ = Mode::kFrame;
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (mode_ == Mode::kBetween) {
        if (auto s = nextFrame(); !s) return s.error();
      }
      base::Result<size_t> got = size_t{0};
      switch (mode_) {
        case Mode::kEnd:
          return size_t{0};
        case Mode::kFrame:
          got = readFrame(buf, n);
          break;
        case Mode::kLegacy:
          got = readLegacy(buf, n);
          break;
        case Mode::kFrameEnd:
          got = checkFrameEnd();
          break;
        case Mode::kBetween:
          break;
      }
      // Zero bytes from a frame means it ended: go on with the next one.
      if (!got || *got > 0) return got;
    }
  }

 private:
  enum class Mode { kBetween, kFrame, kLegacy, kFrameEnd, kEnd };

  // Looks at what follows the last frame: skippable frames are dropped, a
  // frame is begun, and the end of the input ends the stream once a frame
  // was read.
  base::Status nextFrame() {
    for (;;) {
      if (sawFrame_) {
        auto end = in_.atEnd();
        if (!end) return end.error();
        if (*end) {
          mode_ = Mode::kEnd;
          return {};
        }
      }
      auto got = in_.ensure(4);
      if (!got) return got.error();
      if (!*got) return shortMagic();
      uint32_t magic = base::le32(in_.data());
      if (isSkippable(magic)) {
        got = in_.ensure(8);
        if (!got) return got.error();
        if (!*got) return err("unexpected EOF");
        uint32_t size = base::le32(in_.data() + 4);
        in_.consume(8);
        auto skipped = in_.skip(size);
        if (!skipped) return skipped.error();
        if (!*skipped) return err("unexpected EOF");
        continue;
      }
      if (magic == LZ4F_MAGICNUMBER) {
        if (dctx_ == nullptr) {
          if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) {
            return err("out of memory");
          }
        } else {
          LZ4F_resetDecompressionContext(dctx_);
        }
        mode_ = Mode::kFrame;
        return {};
      }
      if (magic == kLegacyMagic) {
        in_.consume(4);
        mode_ = Mode::kLegacy;
        return {};
      }
      return err("invalid header");
    }
  }

  void endFrame() {
    sawFrame_ = true;
    mode_ = Mode::kBetween;
  }

  // A cut-off start of one of the magic numbers is a truncation.
  base::Error shortMagic() {
    const uint8_t* p = in_.data();
    size_t n = in_.avail();
    bool skippable = n == 0 || ((p[0] & 0xf0) == 0x50 && detail::isMagicPrefix(p + 1, n - 1, "\x2a\x4d\x18", 3));
    bool prefix = skippable || detail::isMagicPrefix(p, n, "\x04\x22\x4d\x18", 4) ||
                  detail::isMagicPrefix(p, n, "\x02\x21\x4c\x18", 4);
    return err(prefix ? "unexpected EOF" : "invalid header");
  }

  // Zero bytes once the frame has ended.
  base::Result<size_t> readFrame(char* buf, size_t n) {
    for (;;) {
      auto f = in_.fill();
      if (!f) return f.error();
      // At the end of the input the decoder may still hold decoded bytes.
      size_t srcSize = *f ? in_.avail() : 0;
      size_t dstSize = n;
      size_t hint = LZ4F_decompress(dctx_, buf, &dstSize, *f ? in_.data() : nullptr, &srcSize, nullptr);
      if (LZ4F_isError(hint)) return frameError(hint);
      in_.consume(srcSize);
      if (resumed_) {
        resumed_->produced += dstSize;
        if (resumed_->contentChecksum) resumed_->hash.update(buf, dstSize);
      }
      // The decoder stops at the end of its frame and has then flushed all.
      if (hint == 0) {
        if (resumed_) {
          mode_ = Mode::kFrameEnd;
        } else {
          endFrame();
        }
      }
      if (dstSize > 0 || hint == 0) return dstSize;
      if (!*f || srcSize == 0) return err(*f ? "decoder stalled" : "unexpected EOF");
    }
  }

  // The end of a resumed frame, checked in liblz4's order: the size, then
  // the content checksum. Zero bytes once it passed.
  base::Result<size_t> checkFrameEnd() {
    const detail::Lz4Resume& r = *resumed_;
    if (r.declaredSize != 0 && r.produced != r.declaredSize) return err("content size mismatch");
    if (r.contentChecksum) {
      auto got = in_.ensure(4);
      if (!got) return got.error();
      if (!*got) return err("unexpected EOF");
      if (base::le32(in_.data()) != r.hash.digest()) return err("checksum mismatch");
      in_.consume(4);
    }
    resumed_.reset();
    endFrame();
    return size_t{0};
  }

  // Zero bytes once the frame has ended.
  base::Result<size_t> readLegacy(char* buf, size_t n) {
    while (outPos_ == outLen_) {
      if (mode_ != Mode::kLegacy) return size_t{0};
      if (auto s = nextLegacyBlock(); !s) return s.error();
    }
    size_t k = std::min(n, outLen_ - outPos_);
    std::memcpy(buf, out_.data() + outPos_, k);
    outPos_ += k;
    return k;
  }

  base::Status nextLegacyBlock() {
    auto got = in_.ensure(4);
    if (!got) return got.error();
    if (!*got) {
      if (in_.avail() != 0) return err("unexpected EOF");
      endFrame();
      return {};
    }
    uint32_t size = base::le32(in_.data());
    // A legacy frame has no end mark: the next frame shows as a block size
    // equal to its magic number (real sizes stay far below them).
    if (size == kLegacyMagic || size == LZ4F_MAGICNUMBER || isSkippable(size)) {
      endFrame();
      return {};
    }
    if (size == 0 || size > uint32_t(LZ4_compressBound(int(kLegacyBlockSize)))) {
      return err("invalid block size");
    }
    in_.consume(4);
    if (out_.empty()) out_.resize(kLegacyBlockSize);
    comp_.resize(size);
    for (size_t got2 = 0; got2 < size;) {
      auto f = in_.fill();
      if (!f) return f.error();
      if (!*f) return err("unexpected EOF");
      size_t k = std::min(in_.avail(), size - got2);
      std::memcpy(comp_.data() + got2, in_.data(), k);
      in_.consume(k);
      got2 += k;
    }
    int r = LZ4_decompress_safe(comp_.data(), out_.data(), int(size), int(out_.size()));
    if (r < 0) return err("data is corrupt");
    outLen_ = size_t(r);
    outPos_ = 0;
    return {};
  }

  base::BufferedInput in_;
  Mode mode_ = Mode::kBetween;
  LZ4F_dctx* dctx_ = nullptr;
  bool sawFrame_;  // a frame (not a skippable one) was read
  std::optional<detail::Lz4Resume> resumed_;
  std::vector<char> comp_;
  std::vector<char> out_;
  size_t outPos_ = 0;
  size_t outLen_ = 0;
};

}  // namespace

base::Result<ReaderPtr> detail::openLz4Sequential(ReaderPtr inner, bool sawFrame, std::optional<Lz4Resume> resume) {
  auto r = std::make_unique<Lz4Reader>(std::move(inner), sawFrame);
  if (resume) {
    if (auto s = r->resume(*resume); !s) return s.error();
  }
  return ReaderPtr(std::move(r));
}

}  // namespace pkg::unpack::codecs

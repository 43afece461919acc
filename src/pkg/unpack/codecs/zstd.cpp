// zstd frames (and skippable frames) one after another, through libzstd's
// streaming decoder: the path for frames without a declared size, or too
// large to hold, and for whatever zstd_frames.cpp hands over.
#include <zstd.h>
#include <zstd_errors.h>

#include <cctype>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/errors.h"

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
        if (auto s = checkWindow(); !s) return s.error();
        frameSize_ = declaredSize();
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
  // libzstd applies its window limit only where it buffers the window; a
  // frame it can decode in one go would pass. The limit is checked here on
  // every frame header instead, whatever the read sizes.
  base::Status checkWindow() {
    auto got = in_.ensure(6);
    if (!got) return got.error();
    if (!*got || base::le32(in_.data()) != kFrameMagic) return {};  // libzstd's to judge
    const uint8_t* p = in_.data();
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
      got = in_.ensure(at + len);
      if (!got) return got.error();
      if (!*got) return {};
      p = in_.data();
      window = 0;
      for (size_t i = 0; i < len; i++) window |= uint64_t(p[at + i]) << (8 * i);
      if (len == 2) window += 256;
    }
    if (window > kWindowMax) return windowTooLarge();
    return {};
  }

  // The content size the frame header at the input declares, if any.
  unsigned long long declaredSize() {
    auto got = in_.ensure(kFrameHeaderMax);
    if (!got) return ZSTD_CONTENTSIZE_UNKNOWN;  // the decoder meets the same failure
    // Legacy (pre-RFC) frames keep libzstd's own handling.
    if (in_.avail() < 4 || base::le32(in_.data()) != kFrameMagic) return ZSTD_CONTENTSIZE_UNKNOWN;
    unsigned long long size = ZSTD_getFrameContentSize(in_.data(), in_.avail());
    return size == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : size;
  }

  base::BufferedInput in_;
  ZSTD_DCtx* dctx_;
  unsigned long long frameSize_ = ZSTD_CONTENTSIZE_UNKNOWN;
  unsigned long long produced_ = 0;
  bool inFrame_ = false;
  bool sawFrame_ = false;
  bool done_ = false;
};

}  // namespace

base::Result<ReaderPtr> detail::openZstdDirect(ReaderPtr inner) {
  auto r = std::make_unique<ZstdReader>(std::move(inner));
  if (auto s = r->init(); !s) return s.error();
  return ReaderPtr(std::move(r));
}

}  // namespace pkg::unpack::codecs

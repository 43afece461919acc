// .xz streams one after another as one stream, through liblzma. Files whose
// blocks record their sizes (what threaded compressors write) are decoded
// on several threads; others on the caller's as before.
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/buffered_input.h"
#include "base/workers.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/readahead.h"
#include "pkg/unpack/codecs/xz_threads.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "xz";

// LZMA2 dictionaries come in steps of 2^n and 3*2^(n-1): the next size
// above 64 MiB is 96 MiB, so a limit between the two admits exactly the
// dictionaries up to 64 MiB (the other filters need only kilobytes).
constexpr uint64_t kMemLimit = 80ull << 20;
constexpr uint32_t kDictMax = 64u << 20;
constexpr uint64_t kAll = UINT64_MAX;

base::Error err(const char* what) { return detail::codecError(kName, what); }

base::Error dictTooLarge() { return err("dictionary is larger than 64 MiB"); }

bool knownCheck(lzma_check c) {
  return c == LZMA_CHECK_NONE || c == LZMA_CHECK_CRC32 || c == LZMA_CHECK_CRC64 ||
         c == LZMA_CHECK_SHA256;
}

base::Error codeError(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEMLIMIT_ERROR:
      return dictTooLarge();
    case LZMA_MEM_ERROR:
      return err("out of memory");
    case LZMA_FORMAT_ERROR:
      return err("invalid header");
    case LZMA_OPTIONS_ERROR:
      return err("unsupported options");
    case LZMA_UNSUPPORTED_CHECK:
      return err("unsupported integrity check");
    case LZMA_BUF_ERROR:
      return err("unexpected EOF");
    default:
      return err("data is corrupt");
  }
}

uint64_t padTo4(uint64_t n) { return (4 - n % 4) % 4; }

// Follows the .xz structure just ahead of a threaded decoder, so that each
// block header is checked against the dictionary bound before the decoder
// sees it: the threaded decoder's memory limit must also cover its buffers,
// so it cannot serve as that bound. Each step looks at the bytes at the
// input's position and says how many of them may go on to the decoder.
class Layout {
 public:
  // The bytes that may go on (kAll: the rest of the input), or the
  // dictionary refusal. When the structure is not what it should be, the
  // rest goes on and lost() is set: the decoder then names the fault.
  base::Result<uint64_t> next(base::BufferedInput& in) {
    switch (at_) {
      case At::kStreamHeader: {
        if (!ensure(in, LZMA_STREAM_HEADER_SIZE)) return kAll;
        lzma_stream_flags flags;
        if (lzma_stream_header_decode(&flags, in.data()) != LZMA_OK) return lose();
        check_ = flags.check;
        at_ = At::kBlockOrIndex;
        return LZMA_STREAM_HEADER_SIZE;
      }
      case At::kBlockOrIndex: {
        if (!ensure(in, 1)) return kAll;
        if (in.data()[0] == 0) {
          indexBytes_ = 1;
          at_ = At::kIndexCount;
          return 1;
        }
        return blockHeader(in);
      }
      case At::kSkip:
        at_ = then_;
        return skip_;
      case At::kChunk:
        return chunk(in);
      case At::kIndexCount:
      case At::kIndexRecord: {
        lzma_vli v = 0;
        size_t len = 0;
        if (auto s = vli(in, v, len); s != Vli::kOk) return s == Vli::kShort ? kAll : lose();
        indexBytes_ += len;
        if (at_ == At::kIndexCount) {
          if (v > (LZMA_VLI_MAX >> 1)) return lose();
          records_ = 2 * v;  // unpadded and uncompressed size of each block
        } else {
          records_--;
        }
        at_ = At::kIndexRecord;
        if (records_ == 0) skipThen(padTo4(indexBytes_) + 4, At::kFooter);  // padding, CRC32
        return len;
      }
      case At::kFooter: {
        if (!ensure(in, LZMA_STREAM_HEADER_SIZE)) return kAll;
        lzma_stream_flags flags;
        if (lzma_stream_footer_decode(&flags, in.data()) != LZMA_OK) return lose();
        at_ = At::kPadding;
        return LZMA_STREAM_HEADER_SIZE;
      }
      case At::kPadding: {
        // Stream padding comes in zero words; anything else begins a stream.
        if (!ensure(in, 4)) return kAll;
        const uint8_t* p = in.data();
        if ((p[0] | p[1] | p[2] | p[3]) == 0) return 4;
        at_ = At::kStreamHeader;
        return 0;
      }
      case At::kLost:
        return kAll;
    }
    return kAll;
  }

  bool lost() const { return at_ == At::kLost; }
  // The decoded size of everything before the current position.
  uint64_t decodedBefore() const { return decoded_; }

 private:
  enum class At { kStreamHeader, kBlockOrIndex, kSkip, kChunk, kIndexCount, kIndexRecord, kFooter, kPadding, kLost };
  enum class Vli { kOk, kShort, kBad };

  // False when the input ends first (or cannot be read: the decoder meets
  // that too): the rest then goes on as it is.
  static bool ensure(base::BufferedInput& in, size_t n) {
    auto got = in.ensure(n);
    return got.ok() && *got;
  }

  uint64_t lose() {
    at_ = At::kLost;
    return kAll;
  }

  void skipThen(uint64_t n, At then) {
    skip_ = n;
    then_ = then;
    at_ = At::kSkip;
  }

  base::Result<uint64_t> blockHeader(base::BufferedInput& in) {
    size_t size = (size_t(in.data()[0]) + 1) * 4;
    if (!ensure(in, size)) return kAll;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = check_;
    block.header_size = uint32_t(size);
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, in.data()) != LZMA_OK) return lose();
    bool tooLarge = false;
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++) {
      if (filters[i].id == LZMA_FILTER_LZMA2 && filters[i].options != nullptr &&
          static_cast<const lzma_options_lzma*>(filters[i].options)->dict_size > kDictMax) {
        tooLarge = true;
      }
    }
    lzma_filters_free(filters, nullptr);
    if (tooLarge) return dictTooLarge();
    uint64_t checkSize = lzma_check_size(check_);
    if (block.compressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != LZMA_VLI_UNKNOWN) {
      skipThen(block.compressed_size + padTo4(block.compressed_size) + checkSize, At::kBlockOrIndex);
      decoded_ += block.uncompressed_size;
    } else {
      chunkBytes_ = 0;
      at_ = At::kChunk;
    }
    return size;
  }

  // A block that does not record its size ends with its LZMA2 data, whose
  // chunks give their own sizes: no decoding is needed to find its end.
  uint64_t chunk(base::BufferedInput& in) {
    if (!ensure(in, 1)) return kAll;
    uint8_t c = in.data()[0];
    if (c == 0) {
      chunkBytes_ += 1;
      skipThen(padTo4(chunkBytes_) + lzma_check_size(check_), At::kBlockOrIndex);
      return 1;
    }
    size_t head;
    uint64_t data, decoded;
    if (c == 1 || c == 2) {  // stored chunk
      head = 3;
      if (!ensure(in, head)) return kAll;
      data = decoded = (uint64_t(in.data()[1]) << 8 | in.data()[2]) + 1;
    } else if (c >= 0x80) {  // LZMA chunk, with a properties byte from 0xC0 on
      head = c >= 0xC0 ? 6 : 5;
      if (!ensure(in, head)) return kAll;
      const uint8_t* p = in.data();
      decoded = (uint64_t(c & 0x1F) << 16 | uint64_t(p[1]) << 8 | p[2]) + 1;
      data = (uint64_t(p[3]) << 8 | p[4]) + 1;
    } else {
      return lose();
    }
    chunkBytes_ += head + data;
    decoded_ += decoded;
    skipThen(data, At::kChunk);
    return head;
  }

  static Vli vli(base::BufferedInput& in, lzma_vli& v, size_t& len) {
    bool whole = ensure(in, LZMA_VLI_BYTES_MAX);
    size_t avail = std::min<size_t>(in.avail(), LZMA_VLI_BYTES_MAX);
    size_t pos = 0;
    lzma_ret rc = lzma_vli_decode(&v, nullptr, in.data(), &pos, avail);
    if (rc == LZMA_OK) {
      len = pos;
      return Vli::kOk;
    }
    return rc == LZMA_BUF_ERROR && !whole ? Vli::kShort : Vli::kBad;
  }

  At at_ = At::kStreamHeader;
  At then_ = At::kBlockOrIndex;
  lzma_check check_ = LZMA_CHECK_NONE;
  uint64_t skip_ = 0;
  uint64_t chunkBytes_ = 0;  // of the LZMA2 data of the current block
  uint64_t indexBytes_ = 0;
  uint64_t records_ = 0;
  uint64_t decoded_ = 0;
};

class XzReader : public base::Reader {
 public:
  explicit XzReader(ReaderPtr inner, size_t threads) : in_(std::move(inner)), threads_(threads) {}
  ~XzReader() override { lzma_end(&zs_); }

  base::Status open() {
    auto got = in_.ensure(LZMA_STREAM_HEADER_SIZE);
    if (!got) return got.error();
    if (!*got) {
      return detail::shortHeader(kName, in_.data(), in_.avail(), "\xfd" "7zXZ\0", 6);
    }
    lzma_stream_flags flags;
    lzma_ret rc = lzma_stream_header_decode(&flags, in_.data());
    if (rc == LZMA_DATA_ERROR) return err("invalid header");
    if (rc != LZMA_OK) return codeError(rc);
    if (!knownCheck(flags.check)) return codeError(LZMA_UNSUPPORTED_CHECK);
    const uint32_t decoderFlags = LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK;
    if (threads_ > 1 && firstBlockIsSized()) {
      lzma_mt mt{};
      mt.flags = decoderFlags;
      mt.threads = uint32_t(threads_);
      mt.timeout = 0;
      // One limit for both: liblzma caps the threads' limit at the hard one.
      mt.memlimit_threading = detail::xzThreadedMemLimit();
      mt.memlimit_stop = mt.memlimit_threading;
      rc = lzma_stream_decoder_mt(&zs_, &mt);
      layout_.emplace();
    } else {
      rc = lzma_stream_decoder(&zs_, kMemLimit, decoderFlags);
      admitted_ = kAll;
    }
    if (rc != LZMA_OK) return codeError(rc);
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (failed_) return *failed_;
    while (n > 0 && !done_) {
      if (layout_ && admitted_ == 0 && !refusal_) {
        auto a = layout_->next(in_);
        if (!a) {
          refusal_ = a.error();
        } else if (layout_->lost()) {
          // The decoder names the fault where the structure broke; should
          // it decode past that point instead, that is a fault as well.
          limit_ = layout_->decodedBefore();
          layout_.reset();
          admitted_ = kAll;
        } else {
          admitted_ = *a;
        }
        continue;
      }
      zs_.next_out = reinterpret_cast<uint8_t*>(buf);
      zs_.avail_out = n;
      lzma_ret rc;
      bool ended = false;
      if (refusal_) {
        // No more input for the decoder: it gives out all it holds, then
        // finds the input cut short, unless it met a fault before.
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        rc = lzma_code(&zs_, LZMA_FINISH);
      } else {
        auto f = in_.fill();
        if (!f) return f.error();
        ended = !*f;
        size_t give = size_t(std::min<uint64_t>(in_.avail(), admitted_));
        zs_.next_in = in_.data();
        zs_.avail_in = give;
        // The end is announced only when the input really ended, not when
        // the layout held the rest back.
        rc = lzma_code(&zs_, ended ? LZMA_FINISH : LZMA_RUN);
        size_t used = give - zs_.avail_in;
        in_.consume(used);
        if (admitted_ != kAll) admitted_ -= used;
      }
      size_t produced = n - zs_.avail_out;
      decoded_ += produced;
      if (decoded_ > limit_) return fail(err("data is corrupt"));
      if (refusal_ && (rc == LZMA_BUF_ERROR || rc == LZMA_STREAM_END)) {
        if (produced > 0) return produced;
        return fail(*refusal_);
      }
      if (rc == LZMA_STREAM_END) {
        done_ = true;
      } else if (rc != LZMA_OK) {
        // What was decoded before the fault goes out first.
        failed_ = codeError(rc);
        if (produced > 0) return produced;
        return *failed_;
      }
      if (produced > 0) return produced;
    }
    return size_t{0};
  }

 private:
  // Whether the first block header records both sizes, as threaded
  // compressors write them: only such blocks can be decoded in parallel.
  bool firstBlockIsSized() {
    auto got = in_.ensure(LZMA_STREAM_HEADER_SIZE + 2);
    if (!got || !*got) return false;
    const uint8_t* h = in_.data() + LZMA_STREAM_HEADER_SIZE;
    return h[0] != 0 && (h[1] & 0xC0) == 0xC0;
  }

  base::Error fail(base::Error e) {
    failed_ = e;
    return e;
  }

  base::BufferedInput in_;
  size_t threads_;
  lzma_stream zs_ = LZMA_STREAM_INIT;
  std::optional<Layout> layout_;  // present while decoding on threads
  uint64_t admitted_ = 0;         // bytes the layout let through, not yet decoded
  // A block the layout refused: the decoder's output up to it goes first.
  std::optional<base::Error> refusal_;
  uint64_t decoded_ = 0;
  uint64_t limit_ = UINT64_MAX;  // where the layout lost its way
  std::optional<base::Error> failed_;
  bool done_ = false;
};

}  // namespace

size_t detail::xzThreads() { return base::workerCount(kXzMaxThreads); }

uint64_t detail::xzThreadedMemLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kXzThreadedMemCap;
  return std::min<uint64_t>(kXzThreadedMemCap, uint64_t(pages) * uint64_t(pageSize) / 8);
}

base::Result<ReaderPtr> detail::openXzThreads(ReaderPtr inner, size_t threads) {
  auto r = std::make_unique<XzReader>(std::move(inner), threads);
  if (auto s = r->open(); !s) return s.error();
  return detail::decodeAhead(std::move(r));
}

base::Result<ReaderPtr> openXz(ReaderPtr inner) { return detail::openXzThreads(std::move(inner), detail::xzThreads()); }

}  // namespace pkg::unpack::codecs

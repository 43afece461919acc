// bzip2 streams one after another as one stream, through libbz2, on one
// thread; on several, block by block (bzip2_blocks.cpp).
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "base/buffered_input.h"
#include "base/workers.h"
#include "pkg/unpack/codecs/bzip2_streams.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/readahead.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "bzip2";
// The same 48 bits as kBzip2BlockMagic, as bytes: a stream's first block follows the 4-byte header
// on a byte boundary, so memcmp can find it.
constexpr uint8_t kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};

base::Error err(const char* what) { return detail::codecError(kName, what); }

// Codes without a case of their own, such as a checksum mismatch, count as corrupt data.
base::Error codeError(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC:
      return err("invalid header");
    case BZ_MEM_ERROR:
      return err("out of memory");
    default:
      return err("data is corrupt");
  }
}

// Decodes one stream at a time: beginStream checks the header and opens libbz2, read runs it to
// BZ_STREAM_END, endStream closes it, and the next read step looks for another stream. A result of
// 0 for a non-empty buffer means that the input ended cleanly between streams.
class Bzip2Reader : public base::Reader {
 public:
  // first: the input must hold a stream; otherwise it may also be empty.
  explicit Bzip2Reader(ReaderPtr inner, bool first = true) : in_(std::move(inner)), first_(first) {}
  ~Bzip2Reader() override { endStream(); }

  base::Result<size_t> read(char* buf, size_t n) override {
    while (n > 0) {
      if (failed_) return *failed_;
      if (done_) return size_t{0};
      if (!open_) {
        if (auto s = beginStream(); !s) return s.error();
        if (done_) return size_t{0};
        continue;
      }
      // The decoder is called even when no input is left, as it may still hold output of a block
      // it has taken in.
      auto f = in_.fill();
      if (!f) return f.error();
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      // libbz2 counts in unsigned int, so larger buffers are passed in parts.
      bz_.avail_in = unsigned(std::min<size_t>(in_.avail(), UINT_MAX));
      bz_.next_out = buf;
      bz_.avail_out = unsigned(std::min<size_t>(n, UINT_MAX));
      unsigned inBefore = bz_.avail_in, outBefore = bz_.avail_out;
      int rc = BZ2_bzDecompress(&bz_);
      // Only what libbz2 took is consumed; bytes after the end of a stream stay for the next
      // beginStream.
      in_.consume(inBefore - bz_.avail_in);
      size_t produced = outBefore - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        endStream();
        first_ = false;
      } else if (rc != BZ_OK) {
        // What was decoded before the fault comes out first, whatever the
        // sizes of the reads.
        failed_ = codeError(rc);
        // failed_ then answers the next call.
        if (produced > 0) return produced;
        return *failed_;
      }
      if (produced > 0) return produced;
      // Without output, a further round helps only if input was taken and more may come; otherwise
      // this would loop forever. An empty stream ends with BZ_STREAM_END instead and goes on to
      // the next header.
      if (rc == BZ_OK && (!*f || inBefore == bz_.avail_in)) {
        return err(*f ? "decoder stalled" : "unexpected EOF");
      }
    }
    return size_t{0};
  }

 private:
  // Checks the stream header, and the randomised bit of the stream's first
  // block, whose place is fixed; later blocks are not byte-aligned.
  base::Status beginStream() {
    // After the first stream the input may end here, but whatever bytes do follow must be another
    // stream.
    if (!first_) {
      auto end = in_.atEnd();
      if (!end) return end.error();
      if (*end) {
        done_ = true;
        return {};
      }
    }
    auto got = in_.ensure(4);
    if (!got) return got.error();
    if (!*got) return detail::shortHeader(kName, in_.data(), in_.avail(), "BZh", 3);
    const uint8_t* p = in_.data();
    if (p[0] != 'B' || p[1] != 'Z') return err("invalid header");
    if (p[2] == '0') return err("bzip1 format is not supported");
    if (p[2] != 'h' || p[3] < '1' || p[3] > '9') return err("invalid header");
    // Header (4), magic (6) and block checksum (4) make 14 bytes, so the randomised bit is the top
    // bit of byte 14. Having fewer than 15 is no error here: an empty stream is just 14 bytes
    // long.
    got = in_.ensure(15);
    if (!got) return got.error();
    if (*got && std::memcmp(in_.data() + 4, kBlockMagic, 6) == 0 && (in_.data()[14] & 0x80) != 0) {
      return err("randomised blocks are not supported");
    }
    // The header has only been looked at, not consumed, since libbz2 reads it itself.
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return err("out of memory");
    open_ = true;
    return {};
  }

  // open_ makes a second call harmless, as when the destructor runs after the last stream has
  // ended.
  void endStream() {
    if (open_) BZ2_bzDecompressEnd(&bz_);
    open_ = false;
  }

  base::BufferedInput in_;
  // Zeroed so that libbz2 finds null allocator pointers and uses its own malloc and free.
  bz_stream bz_{};
  bool open_ = false;
  bool first_;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace

size_t detail::bzip2Threads() { return base::workerCount(detail::kBzip2MaxThreads); }

// Bzip2BlockReader also comes here when it hands over; first is false once a stream has been seen,
// so that an empty rest is a clean end.
ReaderPtr detail::bzip2Sequential(ReaderPtr inner, bool first) {
  return std::make_unique<Bzip2Reader>(std::move(inner), first);
}

base::Result<ReaderPtr> detail::openBzip2Threads(ReaderPtr inner, size_t threads) {
  if (threads <= 1) return detail::decodeAhead(std::make_unique<Bzip2Reader>(std::move(inner)));
  return detail::decodeAhead(detail::bzip2Blocks(std::move(inner), threads));
}

base::Result<ReaderPtr> openBzip2(ReaderPtr inner) {
  return detail::openBzip2Threads(std::move(inner), detail::bzip2Threads());
}

}  // namespace pkg::unpack::codecs

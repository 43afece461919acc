// The snappy framing format: chunks with masked CRC-32C checks around raw
// snappy blocks, which libsnappy decodes.
#include <snappy.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/crc32c.h"
#include "pkg/unpack/codecs/errors.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "snappy";
constexpr size_t kMaxUncompressed = 65536;
constexpr uint8_t kStreamIdentifier = 0xff;
constexpr uint8_t kCompressed = 0x00;
constexpr uint8_t kUncompressed = 0x01;
constexpr uint8_t kFirstSkippable = 0x80;
constexpr char kIdentifierBody[] = "sNaPpY";

base::Error err(const std::string& what) { return detail::codecError(kName, what); }

// Rotates the CRC right by 15 bits and adds a constant modulo 2^32, the form in which the chunks
// store it: a CRC of 0 becomes 0xa282ead8.
uint32_t masked(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8; }

class SnappyReader : public base::Reader {
 public:
  explicit SnappyReader(ReaderPtr inner) : in_(std::move(inner)), out_(kMaxUncompressed) {}

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // An identifier, a skipped chunk or an empty data chunk leaves nothing to hand out, so the
    // loop goes on to the next chunk; returning 0 for it would look like the end of the stream.
    while (outPos_ == outLen_) {
      if (done_) return size_t{0};
      if (auto s = nextChunk(); !s) return s.error();
    }
    size_t k = std::min(n, outLen_ - outPos_);
    std::memcpy(buf, out_.data() + outPos_, k);
    outPos_ += k;
    return k;
  }

 private:
  base::Status nextChunk() {
    auto got = in_.ensure(4);
    if (!got) return got.error();
    if (!*got) {
      // The input may end only on a chunk boundary and after an identifier: one to three stray
      // bytes, or an empty input, are an error.
      if (in_.avail() != 0 || !started_) return err("unexpected EOF");
      done_ = true;
      return {};
    }
    uint8_t type = in_.data()[0];
    // The length is 24 bits, little-endian, and counts the checksum too: bytes 05 01 00 give 261,
    // of which 257 are data.
    size_t len = size_t(in_.data()[1]) | size_t(in_.data()[2]) << 8 | size_t(in_.data()[3]) << 16;
    in_.consume(4);
    if (!started_ && type != kStreamIdentifier) return err("missing stream identifier");
    switch (type) {
      // Also accepted later on, so streams joined end to end read as one.
      case kStreamIdentifier: {
        if (len != sizeof kIdentifierBody - 1) return err("invalid stream identifier");
        if (auto s = body(len); !s) return s;
        if (std::memcmp(in_.data(), kIdentifierBody, len) != 0) return err("invalid stream identifier");
        in_.consume(len);
        started_ = true;
        return {};
      }
      case kCompressed: {
        // The lower bound keeps len - 4 from wrapping round; the upper one limits how much input a
        // forged length can make body() buffer.
        if (len < 4 || len - 4 > snappy::MaxCompressedLength(kMaxUncompressed)) {
          return err("invalid chunk length");
        }
        if (auto s = body(len); !s) return s;
        const char* data = reinterpret_cast<const char*>(in_.data()) + 4;
        size_t ulen = 0;
        // The declared size is checked before decoding, because RawUncompress writes that many
        // bytes and out_ holds just kMaxUncompressed.
        if (!snappy::GetUncompressedLength(data, len - 4, &ulen) || ulen > kMaxUncompressed ||
            !snappy::RawUncompress(data, len - 4, out_.data())) {
          return err("data is corrupt");
        }
        return deliver(ulen, len);
      }
      case kUncompressed: {
        if (len < 4 || len - 4 > kMaxUncompressed) return err("invalid chunk length");
        if (auto s = body(len); !s) return s;
        std::memcpy(out_.data(), in_.data() + 4, len - 4);
        return deliver(len - 4, len);
      }
      default:
        if (type < kFirstSkippable) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", unsigned(type));
          return err(std::string("reserved unskippable chunk type ") + hex);
        }
        // Padding (0xfe) and the reserved skippable types.
        auto skipped = in_.skip(len);
        if (!skipped) return skipped.error();
        if (!*skipped) return err("unexpected EOF");
        return {};
    }
  }

  // Makes a chunk body of len bytes (at most 64 KiB and a little) available.
  base::Status body(size_t len) {
    auto got = in_.ensure(len);
    if (!got) return got.error();
    if (!*got) return err("unexpected EOF");
    return {};
  }

  // Expects the chunk body still at the front of in_ and its decoded bytes in out_. The stored
  // checksum is read before consume() gives the body up.
  base::Status deliver(size_t ulen, size_t chunkLen) {
    uint32_t want = base::le32(in_.data());
    in_.consume(chunkLen);
    if (masked(detail::crc32c(reinterpret_cast<const uint8_t*>(out_.data()), ulen)) != want) {
      return err("checksum mismatch");
    }
    // Set only after the checksum matches: on a mismatch the old positions stay equal, and the bad
    // bytes in out_ are not handed out.
    outPos_ = 0;
    outLen_ = ulen;
    return {};
  }

  base::BufferedInput in_;
  std::vector<char> out_;
  size_t outPos_ = 0;
  size_t outLen_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

base::Result<ReaderPtr> openSnappy(ReaderPtr inner) {
  return ReaderPtr(std::make_unique<SnappyReader>(std::move(inner)));
}

}  // namespace pkg::unpack::codecs

// gzip members (RFC 1952) one after another as one stream, decoded on a
// read-ahead thread.
#include <cstring>

#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/inflate.h"
#include "pkg/unpack/codecs/input.h"
#include "pkg/unpack/codecs/readahead.h"

namespace pkg::unpack::codecs {

namespace {

using detail::Input;

static_assert(detail::Inflater::kMaxGiveBack <= detail::Input::kRewind);

constexpr const char* kName = "gzip";

enum : uint8_t { kFtext = 1, kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16, kFreserved = 0xe0 };

base::Error eof() { return detail::codecError(kName, "unexpected EOF"); }
base::Error badHeader() { return detail::codecError(kName, "invalid header"); }

// Takes n header bytes into out (or drops them when out is null), adding
// them to the header CRC.
base::Status take(Input& in, uint8_t* out, size_t n, uint32_t& crc) {
  while (n > 0) {
    auto f = in.fill();
    if (!f) return f.error();
    if (!*f) return eof();
    size_t k = std::min(n, in.avail());
    crc = detail::crc32(crc, in.data(), k);
    if (out != nullptr) {
      std::memcpy(out, in.data(), k);
      out += k;
    }
    in.consume(k);
    n -= k;
  }
  return {};
}

base::Status skipZeroTerminated(Input& in, uint32_t& crc) {
  for (;;) {
    auto f = in.fill();
    if (!f) return f.error();
    if (!*f) return eof();
    const void* z = std::memchr(in.data(), 0, in.avail());
    size_t k = z == nullptr ? in.avail() : size_t(static_cast<const uint8_t*>(z) - in.data()) + 1;
    crc = detail::crc32(crc, in.data(), k);
    in.consume(k);
    if (z != nullptr) return {};
  }
}

base::Status readHeader(Input& in) {
  uint32_t crc = 0;
  uint8_t h[10];
  auto got = in.ensure(2);
  if (!got) return got.error();
  if (!*got) return detail::shortHeader(kName, in.data(), in.avail(), "\x1f\x8b", 2);
  if (in.data()[0] != 0x1f || in.data()[1] != 0x8b) return badHeader();
  if (auto s = take(in, h, sizeof h, crc); !s) return s;
  if (h[2] != 8) return detail::codecError(kName, "unsupported compression method");
  uint8_t flags = h[3];
  if (flags & kFreserved) return badHeader();
  if (flags & kFextra) {
    uint8_t len[2];
    if (auto s = take(in, len, 2, crc); !s) return s;
    if (auto s = take(in, nullptr, size_t(len[0] | len[1] << 8), crc); !s) return s;
  }
  if (flags & kFname) {
    if (auto s = skipZeroTerminated(in, crc); !s) return s;
  }
  if (flags & kFcomment) {
    if (auto s = skipZeroTerminated(in, crc); !s) return s;
  }
  if (flags & kFhcrc) {
    uint8_t want[2];
    uint32_t ignored = 0;
    if (auto s = take(in, want, 2, ignored); !s) return s;
    if ((crc & 0xffff) != uint32_t(want[0] | want[1] << 8)) {
      return detail::codecError(kName, "header checksum mismatch");
    }
  }
  return {};
}

class GzipDecoder : public base::Reader {
 public:
  explicit GzipDecoder(std::unique_ptr<Input> in)
      : in_(std::move(in)), inflater_(detail::makeInflater()) {}

  base::Status readFirstHeader() { return readHeader(*in_); }

  base::Result<size_t> read(char* buf, size_t n) override {
    auto* out = reinterpret_cast<uint8_t*>(buf);
    while (n > 0) {
      switch (state_) {
        case State::kDone:
          return size_t{0};
        case State::kHeader: {
          auto end = in_->atEnd();
          if (!end) return end.error();
          if (*end) {
            state_ = State::kDone;
            return size_t{0};
          }
          if (auto s = readHeader(*in_); !s) return s.error();
          inflater_->reset();
          crc_ = 0;
          size_ = 0;
          state_ = State::kBody;
          break;
        }
        case State::kBody: {
          auto f = in_->fill();
          if (!f) return f.error();
          // The engine may still hold decoded bytes when the input runs out.
          auto step = *f ? inflater_->run(in_->data(), in_->avail(), out, n)
                         : inflater_->run(nullptr, 0, out, n);
          if (!step) return detail::codecError(kName, step.error().message());
          in_->consume(step->consumed);
          if (step->done && !in_->unconsume(step->giveBack)) {
            return detail::codecError(kName, "decoder read too far");
          }
          crc_ = detail::crc32(crc_, out, step->produced);
          size_ += step->produced;
          if (step->done) state_ = State::kTrailer;
          if (step->produced > 0) return step->produced;
          if (!step->done && (!*f || step->consumed == 0)) {
            return detail::codecError(kName, *f ? "decoder stalled" : "unexpected EOF");
          }
          break;
        }
        case State::kTrailer: {
          auto got = in_->ensure(8);
          if (!got) return got.error();
          if (!*got) return eof();
          uint32_t wantCrc = detail::le32(in_->data());
          uint32_t wantSize = detail::le32(in_->data() + 4);
          in_->consume(8);
          if (wantCrc != crc_) return detail::codecError(kName, "checksum mismatch");
          if (wantSize != uint32_t(size_)) return detail::codecError(kName, "length mismatch");
          state_ = State::kHeader;
          break;
        }
      }
    }
    return size_t{0};
  }

 private:
  enum class State { kHeader, kBody, kTrailer, kDone };

  std::unique_ptr<Input> in_;
  std::unique_ptr<detail::Inflater> inflater_;
  State state_ = State::kBody;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

base::Result<ReaderPtr> openGzip(ReaderPtr inner) {
  auto dec = std::make_unique<GzipDecoder>(std::make_unique<Input>(std::move(inner)));
  if (auto s = dec->readFirstHeader(); !s) return s.error();
  return detail::startReadAhead(std::move(dec));
}

}  // namespace pkg::unpack::codecs

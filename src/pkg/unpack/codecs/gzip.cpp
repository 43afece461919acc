// gzip members (RFC 1952) one after another as one stream, decoded on a
// read-ahead thread.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/inflate.h"
#include "pkg/unpack/codecs/readahead.h"

namespace pkg::unpack::codecs {

namespace {

using base::BufferedInput;

static_assert(detail::Inflater::kMaxGiveBack <= base::BufferedInput::kRewind);

constexpr const char* kName = "gzip";

enum : uint8_t { kFtext = 1, kFhcrc = 2, kFextra = 4, kFname = 8, kFcomment = 16, kFreserved = 0xe0 };

base::Error eof() { return detail::codecError(kName, "unexpected EOF"); }
base::Error badHeader() { return detail::codecError(kName, "invalid header"); }

// One member's header, read as its bytes arrive. Every step consumes only
// what it has fully used, so an input that runs dry and comes back later
// (a pushed HTTP body) resumes where it stopped.
struct Header {
  enum class Step : uint8_t { kFixed, kExtraLen, kExtra, kName, kComment, kCheck, kDone };
  Step step = Step::kFixed;
  uint8_t flags = 0;
  uint32_t crc = 0;
  size_t extraLeft = 0;

  // The field after s, as the flags say which are present.
  Step after(Step s) const {
    switch (s) {
      case Step::kExtraLen:
        return Step::kExtra;
      case Step::kFixed:
        if (flags & kFextra) return Step::kExtraLen;
        [[fallthrough]];
      case Step::kExtra:
        if (flags & kFname) return Step::kName;
        [[fallthrough]];
      case Step::kName:
        if (flags & kFcomment) return Step::kComment;
        [[fallthrough]];
      case Step::kComment:
        if (flags & kFhcrc) return Step::kCheck;
        [[fallthrough]];
      default:
        return Step::kDone;
    }
  }
};

// Takes the next n bytes (all buffered) into the header CRC.
void account(BufferedInput& in, Header& h, size_t n) {
  h.crc = detail::crc32(h.crc, in.data(), n);
  in.consume(n);
}

base::Status readHeader(BufferedInput& in, Header& h) {
  while (h.step != Header::Step::kDone) {
    switch (h.step) {
      case Header::Step::kFixed: {
        auto got = in.ensure(2);
        if (!got) return got.error();
        if (!*got) return detail::shortHeader(kName, in.data(), in.avail(), "\x1f\x8b", 2);
        if (in.data()[0] != 0x1f || in.data()[1] != 0x8b) return badHeader();
        got = in.ensure(10);
        if (!got) return got.error();
        if (!*got) return eof();
        if (in.data()[2] != 8) return detail::codecError(kName, "unsupported compression method");
        h.flags = in.data()[3];
        if (h.flags & kFreserved) return badHeader();
        account(in, h, 10);
        break;
      }
      case Header::Step::kExtraLen: {
        auto got = in.ensure(2);
        if (!got) return got.error();
        if (!*got) return eof();
        h.extraLeft = base::le16(in.data());
        account(in, h, 2);
        break;
      }
      case Header::Step::kExtra:
        while (h.extraLeft > 0) {
          auto f = in.fill();
          if (!f) return f.error();
          if (!*f) return eof();
          size_t k = std::min(h.extraLeft, in.avail());
          account(in, h, k);
          h.extraLeft -= k;
        }
        break;
      case Header::Step::kName:
      case Header::Step::kComment:
        for (;;) {
          auto f = in.fill();
          if (!f) return f.error();
          if (!*f) return eof();
          const void* z = std::memchr(in.data(), 0, in.avail());
          account(in, h, z == nullptr ? in.avail() : size_t(static_cast<const uint8_t*>(z) - in.data()) + 1);
          if (z != nullptr) break;
        }
        break;
      case Header::Step::kCheck: {
        auto got = in.ensure(2);
        if (!got) return got.error();
        if (!*got) return eof();
        if ((h.crc & 0xffff) != base::le16(in.data())) {
          return detail::codecError(kName, "header checksum mismatch");
        }
        in.consume(2);
        break;
      }
      case Header::Step::kDone:
        break;
    }
    h.step = h.after(h.step);
  }
  return {};
}

// The member sequence: header, DEFLATE body, trailer, and again until the
// input ends. An error from the input below leaves every state able to go
// on once more bytes come, which the push adapter relies on.
class GzipDecoder : public base::Reader {
 public:
  explicit GzipDecoder(std::unique_ptr<BufferedInput> in)
      : in_(std::move(in)), inflater_(detail::makeInflater()) {}

  // The first member must be there: a stream without one is "unexpected
  // EOF" (the push adapter alone makes an exception, see GzipPush).
  base::Status readFirstHeader() {
    if (auto s = readHeader(*in_, header_); !s) return s;
    state_ = State::kBody;
    return {};
  }

  // Nothing has arrived at all, and the input has ended.
  base::Result<bool> emptyStream() {
    if (state_ != State::kFirst || header_.step != Header::Step::kFixed) return false;
    auto end = in_->atEnd();
    if (!end) return end.error();
    return *end;
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    auto* out = reinterpret_cast<uint8_t*>(buf);
    while (n > 0) {
      switch (state_) {
        case State::kDone:
          return size_t{0};
        case State::kFirst:
          if (auto s = readFirstHeader(); !s) return s.error();
          break;
        case State::kHeader: {
          if (header_.step == Header::Step::kFixed) {
            auto end = in_->atEnd();
            if (!end) return end.error();
            if (*end) {
              state_ = State::kDone;
              return size_t{0};
            }
          }
          if (auto s = readHeader(*in_, header_); !s) return s.error();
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
          uint32_t wantCrc = base::le32(in_->data());
          uint32_t wantSize = base::le32(in_->data() + 4);
          in_->consume(8);
          if (wantCrc != crc_) return detail::codecError(kName, "checksum mismatch");
          if (wantSize != uint32_t(size_)) return detail::codecError(kName, "length mismatch");
          header_ = Header{};
          inflater_->reset();
          crc_ = 0;
          size_ = 0;
          state_ = State::kHeader;
          break;
        }
      }
    }
    return size_t{0};
  }

 private:
  enum class State { kFirst, kHeader, kBody, kTrailer, kDone };

  std::unique_ptr<BufferedInput> in_;
  std::unique_ptr<detail::Inflater> inflater_;
  State state_ = State::kFirst;
  Header header_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

base::Result<ReaderPtr> openGzip(ReaderPtr inner) {
  auto dec = std::make_unique<GzipDecoder>(std::make_unique<BufferedInput>(std::move(inner)));
  if (auto s = dec->readFirstHeader(); !s) return s.error();
  return detail::startReadAhead(std::move(dec));
}

namespace {

// The pushed bytes as the decoder's input. Running dry before the end is
// not the end: the read fails, marked as starved, and the decoder waits in
// whatever state it was for the next piece.
class PushedBytes : public base::Reader {
 public:
  void give(const char* p, size_t n) {
    p_ = p;
    n_ = n;
  }
  void end() { ended_ = true; }
  // Whether the last failure was only the lack of bytes (and forgets it).
  bool tookStarved() { return std::exchange(starved_, false); }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n_ == 0) {
      if (ended_) return size_t{0};
      starved_ = true;
      return base::Error("gzip: waiting for more input");
    }
    size_t k = std::min(n, n_);
    std::memcpy(buf, p_, k);
    p_ += k;
    n_ -= k;
    return k;
  }

 private:
  const char* p_ = nullptr;
  size_t n_ = 0;
  bool ended_ = false;
  bool starved_ = false;
};

}  // namespace

struct GzipPush::State {
  static constexpr size_t kChunk = 32 * 1024;

  PushedBytes* source = nullptr;
  GzipDecoder decoder;
  std::optional<base::Error> failed;
  char buf[kChunk];

  explicit State(std::unique_ptr<PushedBytes> src)
      : source(src.get()), decoder(std::make_unique<BufferedInput>(std::move(src))) {}

  // Decodes until the pushed bytes are used up (or, after end(), the stream is).
  base::Status drain(const Output& out) {
    if (failed) return *failed;
    for (;;) {
      auto n = decoder.read(buf, kChunk);
      if (!n) {
        if (source->tookStarved()) return {};
        failed = n.error();
        return *failed;
      }
      if (*n == 0) return {};
      if (auto s = out(buf, *n); !s) {
        failed = s.error();
        return s;
      }
    }
  }
};

GzipPush::GzipPush() : state_(std::make_unique<State>(std::make_unique<PushedBytes>())) {}
GzipPush::~GzipPush() = default;

base::Status GzipPush::feed(const char* data, size_t n, const Output& out) {
  state_->source->give(data, n);
  return state_->drain(out);
}

base::Status GzipPush::finish(const Output& out) {
  state_->source->end();
  if (!state_->failed) {
    auto empty = state_->decoder.emptyStream();
    if (!empty) return empty.error();
    // No byte at all is no content, not a cut-off member: HTTP gives every
    // message a body that may be empty, and an empty body has had no coding
    // applied to it. A file must hold a member (openGzip).
    if (*empty) return {};
  }
  return state_->drain(out);
}

}  // namespace pkg::unpack::codecs

// bzip2 streams one after another as one stream, through libbz2; files of
// many short streams decode on several threads.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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
using detail::kBzip2MaxOutput;
using detail::kBzip2MaxStream;
constexpr uint8_t kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};

base::Error err(const char* what) { return detail::codecError(kName, what); }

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

// Whether the bytes begin a stream whose first block is not randomised:
// "BZh", the level, and the magic of a block or of the stream's end.
bool streamStart(const uint8_t* p) {
  static constexpr uint8_t kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') return false;
  if (std::memcmp(p + 4, kEndMagic, 6) == 0) return true;
  return std::memcmp(p + 4, kBlockMagic, 6) == 0 && (p[14] & 0x80) == 0;
}
constexpr size_t kStartLen = 15;

class Bzip2Reader : public base::Reader {
 public:
  // first: the input must hold a stream; otherwise it may also be empty.
  explicit Bzip2Reader(ReaderPtr inner, bool first = true) : in_(std::move(inner)), first_(first) {}
  ~Bzip2Reader() override { endStream(); }

  base::Result<size_t> read(char* buf, size_t n) override {
    while (n > 0) {
      if (done_) return size_t{0};
      if (!open_) {
        if (auto s = beginStream(); !s) return s.error();
        if (done_) return size_t{0};
        continue;
      }
      auto f = in_.fill();
      if (!f) return f.error();
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      bz_.avail_in = unsigned(std::min<size_t>(in_.avail(), UINT_MAX));
      bz_.next_out = buf;
      bz_.avail_out = unsigned(std::min<size_t>(n, UINT_MAX));
      unsigned inBefore = bz_.avail_in, outBefore = bz_.avail_out;
      int rc = BZ2_bzDecompress(&bz_);
      in_.consume(inBefore - bz_.avail_in);
      size_t produced = outBefore - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        endStream();
        first_ = false;
      } else if (rc != BZ_OK) {
        return codeError(rc);
      }
      if (produced > 0) return produced;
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
    got = in_.ensure(15);
    if (!got) return got.error();
    if (*got && std::memcmp(in_.data() + 4, kBlockMagic, 6) == 0 && (in_.data()[14] & 0x80) != 0) {
      return err("randomised blocks are not supported");
    }
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return err("out of memory");
    open_ = true;
    return {};
  }

  void endStream() {
    if (open_) BZ2_bzDecompressEnd(&bz_);
    open_ = false;
  }

  base::BufferedInput in_;
  bz_stream bz_{};
  bool open_ = false;
  bool first_;
  bool done_ = false;
};

// Bytes held back, then the rest of a reader.
class Replay : public base::Reader {
 public:
  Replay(std::string held, ReaderPtr rest) : held_(std::move(held)), rest_(std::move(rest)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == held_.size()) return rest_->read(buf, n);
    size_t k = std::min(n, held_.size() - pos_);
    std::memcpy(buf, held_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string held_;
  size_t pos_ = 0;
  ReaderPtr rest_;
};

// One stream cut out of the input, decoded by a worker.
struct Stream {
  enum class Outcome { kPending, kDecoded, kFailed, kNotAlone };
  std::string in;
  std::string out;
  Outcome outcome = Outcome::kPending;  // guarded by the reader's mutex
  std::optional<base::Error> error;
  size_t served = 0;  // bytes of out given to the consumer
};

// Decodes a stream that must end exactly where its bytes end. kNotAlone
// when it does not (the cut was no stream boundary, or bytes follow the
// stream's end) or it decodes to too much: one decoder over the input
// from here on then gives the exact outcome of decoding in sequence.
Stream::Outcome decodeStream(Stream& s) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
    s.error = err("out of memory");
    return Stream::Outcome::kFailed;
  }
  s.out.resize(std::min(kBzip2MaxOutput, std::max<size_t>(s.in.size() * 4, 64 << 10)));
  bz.next_in = s.in.data();
  bz.avail_in = unsigned(s.in.size());
  size_t produced = 0;
  Stream::Outcome outcome;
  for (;;) {
    if (produced == s.out.size()) {
      if (produced == kBzip2MaxOutput) {
        outcome = Stream::Outcome::kNotAlone;
        break;
      }
      s.out.resize(std::min(kBzip2MaxOutput, s.out.size() * 2));
    }
    bz.next_out = s.out.data() + produced;
    bz.avail_out = unsigned(s.out.size() - produced);
    unsigned outBefore = bz.avail_out;
    int rc = BZ2_bzDecompress(&bz);
    produced += outBefore - bz.avail_out;
    if (rc == BZ_STREAM_END) {
      outcome = bz.avail_in == 0 ? Stream::Outcome::kDecoded : Stream::Outcome::kNotAlone;
      break;
    }
    if (rc != BZ_OK) {
      s.error = codeError(rc);
      outcome = Stream::Outcome::kFailed;
      break;
    }
    if (bz.avail_in == 0 && bz.avail_out > 0) {
      outcome = Stream::Outcome::kNotAlone;  // the bytes ran out inside the stream
      break;
    }
  }
  BZ2_bzDecompressEnd(&bz);
  if (outcome == Stream::Outcome::kNotAlone) {
    s.out = std::string();
  } else if (s.out.size() - produced > produced / 8) {
    s.out = s.out.substr(0, produced);  // waiting in the queue, it holds only what it needs
  } else {
    s.out.resize(produced);
  }
  return outcome;
}

class ParallelBzip2Reader : public base::Reader {
 public:
  ParallelBzip2Reader(ReaderPtr inner, size_t threads)
      : inner_(std::move(inner)), inFlight_(threads + 2), workers_(std::make_unique<base::Workers>(threads)) {}

  // Memory: at most inFlight_ streams of kBzip2MaxStream input and
  // kBzip2MaxOutput output, 24 MiB with six threads, and a decoder of
  // 3.7 MB per thread; pbzip2's streams take a tenth of that input.
  ~ParallelBzip2Reader() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    workers_.reset();  // joins before the streams go
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (!started_) {
      started_ = true;
      // Only a file whose first stream is short and followed by another
      // is cut; any other decodes as it always did.
      auto cut = nextCut();
      if (!cut) return cut.error();
      if (*cut == 0 || *cut == held_.size()) {
        fallBack();
      } else {
        submit(*cut);
      }
    }
    for (;;) {
      if (sequential_) return sequential_->read(buf, n);
      if (auto s = fillPipeline(); !s) return s.error();
      if (queue_.empty()) {
        if (cutFailed_) {
          fallBack();
          continue;
        }
        return size_t{0};
      }
      Stream& s = *queue_.front();
      Stream::Outcome outcome;
      {
        std::unique_lock lock(m_);
        done_.wait(lock, [&] { return s.outcome != Stream::Outcome::kPending; });
        outcome = s.outcome;
      }
      if (outcome == Stream::Outcome::kNotAlone) {
        fallBack();
        continue;
      }
      if (s.served < s.out.size()) {
        size_t k = std::min(n, s.out.size() - s.served);
        std::memcpy(buf, s.out.data() + s.served, k);
        s.served += k;
        return k;
      }
      if (outcome == Stream::Outcome::kFailed) return *s.error;
      queue_.pop_front();
      popped_++;
    }
  }

 private:
  // Keeps inFlight_ streams cut and handed to the workers.
  base::Status fillPipeline() {
    while (!cutFailed_ && queue_.size() < inFlight_ && !(innerEnded_ && held_.empty())) {
      auto cut = nextCut();
      if (!cut) return cut.error();
      if (*cut == 0) {
        cutFailed_ = true;  // the streams already cut go out first
        break;
      }
      submit(*cut);
    }
    return {};
  }

  // Where the stream at the start of held_ ends: at the next stream start
  // within kBzip2MaxStream, else at the end of the input. 0 when neither
  // lies within reach, or held_ begins no stream.
  base::Result<size_t> nextCut() {
    size_t from = 1;  // starts before this were looked for
    for (;;) {
      const char* p = held_.data();
      if (held_.size() >= kStartLen) {
        if (!streamStart(reinterpret_cast<const uint8_t*>(p))) return 0;
        for (size_t at = held_.find("BZh", from); at != std::string::npos && at + kStartLen <= held_.size();
             at = held_.find("BZh", at + 1)) {
          if (streamStart(reinterpret_cast<const uint8_t*>(p) + at)) return at;
        }
        from = std::max(from, held_.size() - kStartLen + 1);
      }
      if (innerEnded_) return held_.size() >= kStartLen ? held_.size() : 0;
      if (held_.size() > kBzip2MaxStream) return 0;
      size_t old = held_.size();
      held_.resize(old + kReadSize);
      auto k = inner_->read(held_.data() + old, kReadSize);
      held_.resize(old + (k ? *k : 0));
      if (!k) return k.error();
      if (*k == 0) innerEnded_ = true;
    }
  }

  void submit(size_t cut) {
    auto s = std::make_shared<Stream>();
    s->in = held_.substr(0, cut);
    held_.erase(0, cut);
    queue_.push_back(s);
    workers_->submit([this, s] {
      bool skip;
      {
        std::lock_guard lock(m_);
        skip = stop_;
      }
      Stream::Outcome outcome = skip ? Stream::Outcome::kNotAlone : decodeStream(*s);
      {
        std::lock_guard lock(m_);
        s->outcome = outcome;
      }
      done_.notify_all();
      return base::Status{};
    });
  }

  // One decoder from the first stream not given out (none of it was) over
  // the rest of the input, as for a file of one stream.
  void fallBack() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    std::string rest;
    for (auto& s : queue_) rest += s->in;
    queue_.clear();
    rest += held_;
    held_.clear();
    sequential_ = std::make_unique<Bzip2Reader>(std::make_unique<Replay>(std::move(rest), std::move(inner_)),
                                                popped_ == 0);
  }

  static constexpr size_t kReadSize = 256 << 10;

  ReaderPtr inner_;
  std::string held_;  // read from inner_, not yet cut
  bool innerEnded_ = false;
  bool started_ = false;
  bool cutFailed_ = false;  // the rest goes to one decoder once the queue is out
  size_t popped_ = 0;       // streams given out whole
  const size_t inFlight_;
  std::deque<std::shared_ptr<Stream>> queue_;  // in order, the front being given out
  std::mutex m_;
  std::condition_variable done_;
  bool stop_ = false;
  std::unique_ptr<Bzip2Reader> sequential_;
  std::unique_ptr<base::Workers> workers_;
};

}  // namespace

size_t detail::bzip2Threads() { return base::workerCount(kBzip2MaxThreads); }

base::Result<ReaderPtr> detail::openBzip2Threads(ReaderPtr inner, size_t threads) {
  if (threads <= 1) return detail::decodeAhead(std::make_unique<Bzip2Reader>(std::move(inner)));
  return detail::decodeAhead(std::make_unique<ParallelBzip2Reader>(std::move(inner), threads));
}

base::Result<ReaderPtr> openBzip2(ReaderPtr inner) {
  return detail::openBzip2Threads(std::move(inner), detail::bzip2Threads());
}

}  // namespace pkg::unpack::codecs

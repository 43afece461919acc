// bzip2 on several threads, block by block. Each block of a stream is
// independent of the others: found by its magic, re-framed as a stream of
// one block (its checksum the stream's), decoded by libbz2 on a worker and
// given out in order, the stream's combined checksum checked at its end.
// Whatever this path cannot vouch for (a block that fails, a magic that
// turns out to lie inside compressed data, a checksum that disagrees, a
// stream head that is not plainly one, a cut) goes to one sequential
// decoder from the last good block on, so the bytes and the message are
// those of decoding in sequence.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/workers.h"
#include "pkg/unpack/codecs/bzip2_bits.h"
#include "pkg/unpack/codecs/bzip2_resume.h"
#include "pkg/unpack/codecs/bzip2_streams.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/replay.h"

namespace pkg::unpack::codecs::detail {

namespace {

uint32_t rotl1(uint32_t c) { return (c << 1) | (c >> 31); }

// One block, cut out with the bytes around it.
struct Piece {
  enum class Outcome { kPending, kDecoded, kBig, kBad };
  uint64_t start = 0;  // bit offset of its magic in the input
  std::string raw;     // the input bytes that hold it, from start's byte on
  uint64_t from = 0, to = 0;  // its bits within raw
  char level = '9';
  bool firstInStream = false;
  bool endsStream = false;
  uint32_t blockCrc = 0;
  uint32_t streamCrc = 0;  // when endsStream
  std::string framed;      // kBig: the stream of this one block, decoded again as it is given out
  std::string out;
  Outcome outcome = Outcome::kPending;  // guarded by the reader's mutex
  size_t served = 0;
  bool accepted = false;
};

// The stream of one block: "BZh", the level, the block, the end magic and
// the block's checksum as the stream's.
std::string frameBlock(const Piece& p) {
  BitWriter w;
  w.put(uint64_t('B') << 24 | uint64_t('Z') << 16 | uint64_t('h') << 8 | uint8_t(p.level), 32);
  w.putBits(reinterpret_cast<const uint8_t*>(p.raw.data()), p.from, p.to);
  w.put(kBzip2EndMagic, 48);
  w.put(p.blockCrc, 32);
  return w.bytes();
}

// Decodes the framed block; kDecoded only when it decodes to its checksum
// and ends exactly where its bits do. One that decodes to more than
// kBzip2MaxHeld is checked through and given out by a second decoding.
Piece::Outcome decodePiece(Piece& p) {
  std::string framed = frameBlock(p);
  p.raw = std::string();
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return Piece::Outcome::kBad;
  bz.next_in = framed.data();
  bz.avail_in = unsigned(framed.size());
  p.out.resize(size_t(p.level - '0') * 100000 + (64 << 10));
  size_t produced = 0;
  bool big = false;
  std::string scratch;
  Piece::Outcome outcome;
  for (;;) {
    if (!big && produced == p.out.size()) {
      if (produced >= kBzip2MaxHeld) {
        big = true;
        p.out = std::string();
        scratch.resize(256 << 10);
      } else {
        p.out.resize(std::min(kBzip2MaxHeld, p.out.size() * 2));
      }
    }
    char* dst = big ? scratch.data() : p.out.data() + produced;
    const size_t room = big ? scratch.size() : p.out.size() - produced;
    bz.next_out = dst;
    bz.avail_out = unsigned(room);
    const int rc = BZ2_bzDecompress(&bz);
    if (!big) produced += room - bz.avail_out;
    if (rc == BZ_STREAM_END) {
      outcome = bz.avail_in != 0 ? Piece::Outcome::kBad : big ? Piece::Outcome::kBig : Piece::Outcome::kDecoded;
      break;
    }
    if (rc != BZ_OK || (bz.avail_in == 0 && bz.avail_out > 0)) {
      outcome = Piece::Outcome::kBad;
      break;
    }
  }
  BZ2_bzDecompressEnd(&bz);
  if (outcome == Piece::Outcome::kDecoded) {
    p.out.resize(produced);
  } else {
    p.out = std::string();
  }
  if (outcome == Piece::Outcome::kBig) p.framed = std::move(framed);
  return outcome;
}

// Where the sequential decoder takes over: a stream head at a byte, or a
// block inside a stream.
struct Handover {
  bool atBlock = false;
  uint64_t byte = 0;       // stream head
  bool firstStream = false;
  uint64_t bit = 0;        // block
  char level = '9';
  bool firstInStream = false;
};

class Bzip2BlockReader : public base::Reader {
 public:
  Bzip2BlockReader(ReaderPtr inner, size_t threads)
      : inner_(std::move(inner)),
        inFlight_(threads + std::max<size_t>(4, threads / 2)),
        workers_(std::make_unique<base::Workers>(threads)) {}

  // Memory: inFlight_ pieces of at most a block of input (900 kB at level
  // 9, a little more when incompressible) and kBzip2MaxHeld of output, the
  // input from the oldest piece on, and a libbz2 decoder of 3.7 MB per
  // worker: within 200 MiB for 16 threads.
  ~Bzip2BlockReader() override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    workers_.reset();  // joins before the pieces go
    if (bigOpen_) BZ2_bzDecompressEnd(&big_);
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (sequential_) return readSequential(buf, n);
      if (auto s = fillPipeline(); !s) return s.error();
      if (queue_.empty()) {
        if (handover_) {
          if (auto s = handOver(*handover_); !s) return s.error();
          continue;
        }
        return size_t{0};
      }
      Piece& p = *queue_.front();
      if (!p.accepted) {
        Piece::Outcome outcome;
        {
          std::unique_lock lock(m_);
          done_.wait(lock, [&] { return p.outcome != Piece::Outcome::kPending; });
          outcome = p.outcome;
        }
        const uint32_t combined = rotl1(combined_) ^ p.blockCrc;
        if (outcome == Piece::Outcome::kBad || (p.endsStream && combined != p.streamCrc)) {
          Handover h;
          h.atBlock = true;
          h.bit = p.start;
          h.level = p.level;
          h.firstInStream = p.firstInStream;
          if (auto s = handOver(h); !s) return s.error();
          continue;
        }
        p.accepted = true;
        combined_ = combined;
        if (outcome == Piece::Outcome::kBig) {
          if (auto s = openBig(p); !s) return s.error();
        }
      }
      if (bigOpen_) {
        auto k = readBig(buf, n);
        if (!k || *k > 0) return k;
      } else if (p.served < p.out.size()) {
        const size_t k = std::min(n, p.out.size() - p.served);
        std::memcpy(buf, p.out.data() + p.served, k);
        p.served += k;
        return k;
      }
      if (p.endsStream) combined_ = 0;
      queue_.pop_front();
    }
  }

 private:
  enum class At { kStreamHead, kBlock, kHandover };

  // Cuts blocks and hands them to the workers until inFlight_ are out, the
  // input ends, or the sequential decoder must take over.
  base::Status fillPipeline() {
    while (at_ != At::kHandover && queue_.size() < inFlight_) {
      if (at_ == At::kStreamHead) {
        if (auto s = streamHead(); !s) return s;
        continue;
      }
      // The next magic after the block's own.
      while (!marks_.empty() && marks_.front().bit <= cur_) marks_.pop_front();
      if (marks_.empty()) {
        const uint64_t reach = cur_ + 8 * maxBlockBytes();
        if (scanned_ > reach || innerEnded_) {
          handOverAtBlock();  // no block is that long; or a cut
          continue;
        }
        if (auto s = readMore(); !s) return s;
        continue;
      }
      const Bzip2Mark next = marks_.front();
      if (next.end && !have((next.bit + 80 + 7) / 8)) {
        if (innerEnded_) {
          handOverAtBlock();
          continue;
        }
        if (auto s = readMore(); !s) return s;
        continue;
      }
      auto piece = std::make_shared<Piece>();
      piece->start = cur_;
      piece->level = level_;
      piece->firstInStream = firstInStream_;
      piece->blockCrc = uint32_t(readBits(bytes(), cur_ - inBase_ * 8 + 48, 32));
      const uint64_t firstByte = cur_ / 8, endByte = (next.bit + 7) / 8;
      piece->raw.assign(in_, size_t(firstByte - inBase_), size_t(endByte - firstByte));
      piece->from = cur_ - firstByte * 8;
      piece->to = next.bit - firstByte * 8;
      firstInStream_ = false;
      if (next.end) {
        piece->endsStream = true;
        piece->streamCrc = uint32_t(readBits(bytes(), next.bit - inBase_ * 8 + 48, 32));
        at_ = At::kStreamHead;
        head_ = (next.bit + 80 + 7) / 8;
      } else {
        cur_ = next.bit;
      }
      submit(piece);
    }
    return {};
  }

  // At a stream head: a stream whose first block this path can take, an
  // empty stream, the end of the input after a stream, or a handover.
  base::Status streamHead() {
    if (!have(head_ + 15) && !innerEnded_) return readMore();
    const size_t avail = size_t(inBase_ + in_.size() - std::min(head_, inBase_ + in_.size()));
    if (avail == 0 && innerEnded_ && !firstStream_) {
      at_ = At::kHandover;  // a clean end: nothing is handed over
      return {};
    }
    const uint8_t* p = avail > 0 ? bytes() + (head_ - inBase_) : nullptr;
    const bool isHead = avail >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
    if (isHead && avail >= 14 && readBits(p, 32, 48) == kBzip2EndMagic) {
      // An empty stream: its checksum must be that of no block.
      if (readBits(p, 80, 32) == 0) {
        head_ += 14;
        firstStream_ = false;
        return {};
      }
    } else if (isHead && avail >= 15 && readBits(p, 32, 48) == kBzip2BlockMagic && (p[14] & 0x80) == 0) {
      level_ = char(p[3]);
      cur_ = (head_ + 4) * 8;
      firstInStream_ = true;
      firstStream_ = false;
      at_ = At::kBlock;
      return {};
    }
    Handover h;
    h.byte = head_;
    h.firstStream = firstStream_;
    handover_ = h;
    at_ = At::kHandover;
    return {};
  }

  void handOverAtBlock() {
    Handover h;
    h.atBlock = true;
    h.bit = cur_;
    h.level = level_;
    h.firstInStream = firstInStream_;
    handover_ = h;
    at_ = At::kHandover;
  }

  // The longest a block's compressed bits may run: every symbol of a full
  // block at the longest code, and the tables.
  size_t maxBlockBytes() const { return size_t(level_ - '0') * 100000 * 5 / 2 + (64 << 10); }

  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(in_.data()); }
  bool have(uint64_t endByte) const { return inBase_ + in_.size() >= endByte; }

  // Reads more input and looks for magics in what arrived.
  base::Status readMore() {
    // Input before the oldest piece still queued is no longer needed.
    uint64_t keep = at_ == At::kStreamHead ? head_ : cur_ / 8;
    if (!queue_.empty()) keep = std::min(keep, queue_.front()->start / 8);
    if (keep > inBase_ + in_.size() / 2 && keep - inBase_ > (4u << 20)) {
      in_.erase(0, size_t(keep - inBase_));
      inBase_ = keep;
    }
    const size_t old = in_.size();
    in_.resize(old + kReadSize);
    auto k = inner_->read(in_.data() + old, kReadSize);
    in_.resize(old + (k ? *k : 0));
    if (!k) return k.error();
    if (*k == 0) innerEnded_ = true;
    const uint64_t endBit = (inBase_ + in_.size()) * 8;
    const uint64_t limit = innerEnded_ ? endBit : (endBit >= 47 ? endBit - 47 : 0);
    const uint64_t from = std::max(scanned_, inBase_ * 8);
    std::vector<Bzip2Mark> found;
    if (limit > from) findBzip2Marks(bytes(), in_.size(), from - inBase_ * 8, limit - inBase_ * 8, found);
    for (auto& m : found) marks_.push_back({m.bit + inBase_ * 8, m.end});
    scanned_ = std::max(scanned_, limit);
    return {};
  }

  void submit(const std::shared_ptr<Piece>& piece) {
    queue_.push_back(piece);
    workers_->submit([this, piece] {
      bool skip;
      {
        std::lock_guard lock(m_);
        skip = stop_;
      }
      const Piece::Outcome outcome = skip ? Piece::Outcome::kBad : decodePiece(*piece);
      {
        std::lock_guard lock(m_);
        piece->outcome = outcome;
      }
      done_.notify_all();
      return base::Status{};
    });
  }

  // A block whose decoding was checked through but is too large to hold:
  // decoded once more as it is given out.
  base::Status openBig(Piece& p) {
    if (BZ2_bzDecompressInit(&big_, 0, 0) != BZ_OK) return codecError("bzip2", "out of memory");
    bigOpen_ = true;
    big_.next_in = p.framed.data();
    big_.avail_in = unsigned(p.framed.size());
    return {};
  }

  base::Result<size_t> readBig(char* buf, size_t n) {
    big_.next_out = buf;
    big_.avail_out = unsigned(std::min<size_t>(n, UINT_MAX));
    const unsigned before = big_.avail_out;
    const int rc = BZ2_bzDecompress(&big_);
    const size_t k = before - big_.avail_out;
    if (rc == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&big_);
      bigOpen_ = false;
    } else if (rc != BZ_OK) {
      return codecError("bzip2", "data is corrupt");  // it decoded before: memory
    }
    return k;
  }

  // The sequential decoder from h on, over the input not yet given out.
  base::Status handOver(const Handover& h) {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    queue_.clear();
    std::string head;
    size_t from;
    if (!h.atBlock) {
      from = size_t(h.byte - inBase_);
      sequential_ = bzip2Sequential(std::make_unique<Replay>(in_.substr(std::min(from, in_.size())), std::move(inner_)),
                                    h.firstStream);
    } else {
      Bzip2ResumeHead resume;
      if (h.firstInStream) {
        resume.skip = 0;
        resume.bits.put(uint64_t('B') << 24 | uint64_t('Z') << 16 | uint64_t('h') << 8 | uint8_t(h.level), 32);
      } else {
        auto r = bzip2ResumeHead(h.level, combined_, unsigned(h.bit % 8));
        if (!r) return r.error();
        resume = std::move(*r);
      }
      const uint64_t nextByte = (h.bit + 7) / 8;
      resume.bits.putBits(bytes(), h.bit - inBase_ * 8, std::min(nextByte * 8, (inBase_ + in_.size()) * 8) - inBase_ * 8);
      from = size_t(std::min(nextByte, inBase_ + in_.size()) - inBase_);
      skip_ = resume.skip;
      sequential_ = bzip2Sequential(std::make_unique<Replay>(resume.bits.bytes() + in_.substr(from), std::move(inner_)),
                                    false);
    }
    in_ = std::string();
    handover_.reset();
    return {};
  }

  base::Result<size_t> readSequential(char* buf, size_t n) {
    while (skip_ > 0) {
      char drop[64];
      auto k = sequential_->read(drop, std::min(skip_, sizeof drop));
      if (!k) return k.error();
      if (*k == 0) return codecError("bzip2", "unexpected EOF");
      skip_ -= *k;
    }
    return sequential_->read(buf, n);
  }

  static constexpr size_t kReadSize = 1 << 20;

  ReaderPtr inner_;
  std::string in_;  // input from inBase_ on
  uint64_t inBase_ = 0;
  bool innerEnded_ = false;
  uint64_t scanned_ = 0;  // magics before this bit are in marks_ or used
  std::deque<Bzip2Mark> marks_;

  At at_ = At::kStreamHead;
  uint64_t head_ = 0;  // kStreamHead: the stream's first byte
  uint64_t cur_ = 0;   // kBlock: the block's first bit
  char level_ = '9';
  bool firstStream_ = true;
  bool firstInStream_ = false;
  std::optional<Handover> handover_;  // once the queue is out

  uint32_t combined_ = 0;  // of the stream's blocks given out
  bz_stream big_{};
  bool bigOpen_ = false;

  ReaderPtr sequential_;
  size_t skip_ = 0;

  const size_t inFlight_;
  std::deque<std::shared_ptr<Piece>> queue_;  // in order, the front being given out
  std::mutex m_;
  std::condition_variable done_;
  bool stop_ = false;
  std::unique_ptr<base::Workers> workers_;
};

}  // namespace

ReaderPtr bzip2Blocks(ReaderPtr inner, size_t threads) {
  return std::make_unique<Bzip2BlockReader>(std::move(inner), threads);
}

}  // namespace pkg::unpack::codecs::detail

// lz4 blocks on several workers. In a frame whose blocks are independent,
// each block is cut out of the input by its size field, checked against its
// block checksum and decoded by one call of liblz4 into a buffer of its own
// on a worker, then handed out in order; the content checksum is taken over
// the decoded blocks in order by whichever worker finishes one that is next.
// Whatever this path cannot vouch for (linked blocks, a legacy frame, a
// dictionary, a header liblz4 refuses, a size field over the block size or
// of an empty block, a cut, a block that fails, a frame whose end does not
// check out) goes to the
// sequential decoder from that block or frame on, with the bytes not yet
// handed out replayed, so that bytes and messages are those of decoding in
// sequence.
#include "pkg/unpack/codecs/lz4_blocks.h"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "base/workers.h"
#include "pkg/unpack/codecs/replay.h"

namespace pkg::unpack::codecs::detail {

namespace {

constexpr uint32_t kFrameMagic = 0x184D2204;
constexpr uint32_t kSkippableMagic = 0x184D2A50;  // the low four bits are free
constexpr size_t kHeaderMax = 19;                 // magic, flags, block size, content size, dictionary, check
// A skippable frame larger than this is left to the sequential decoder,
// which passes it without holding it.
constexpr size_t kSkippableHeldMax = 1u << 20;
// Blocks held at once, the one being given out included: as many as the
// workers, at least two (one decodes while the other is read: decoding
// runs some three times faster than unpacking takes the bytes, and one
// more block measured no faster); frames of smaller blocks hold as many
// bytes of them, within kMaxBlocks. With 4 MiB blocks, each holds its
// decoded bytes and its compressed ones: at most 8 MiB, some 6 MiB on a
// source tree, 32 MiB in all for four workers.
constexpr size_t kBlockUnit = 4u << 20;
constexpr size_t kMaxBlocks = 64;

// Bytes with room kept across uses (no zeroing on growth).
struct Bytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t capacity = 0;
  bool reserve(size_t n) {
    if (n <= capacity) return true;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[n]);
    if (!bigger) return false;
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
    return true;
  }
};

struct Piece;

// A frame as its header declares it, and its content checksum taken in
// order over its blocks.
struct Frame {
  Lz4Resume head;  // produced and hash unused here
  size_t blockMax = 0;
  // Guarded by the reader's mutex; the hash by `hashing` besides.
  Xxh32 hash;
  bool hashing = false;
  std::deque<Piece*> unhashed;  // the blocks not yet hashed, in order
};

// A frame header, block, end mark (with the content checksum) or skippable
// frame, as it lies in the input.
struct Piece {
  enum class Kind { kSkippable, kHeader, kBlock, kEnd } kind = Kind::kSkippable;
  Bytes raw;
  std::shared_ptr<Frame> frame;
  // A block:
  bool stored = false;  // not compressed: given out from raw
  Bytes out;
  const char* data = nullptr;
  size_t size = 0;
  bool done = false;    // guarded by the reader's mutex
  bool ok = false;      // likewise
  bool hashed = false;  // likewise
  bool checked = false;  // the consumer saw it decoded
  size_t served = 0;
  size_t held() const { return raw.capacity + out.capacity; }
};

class Lz4BlocksReader : public base::Reader {
 public:
  Lz4BlocksReader(ReaderPtr inner, size_t threads)
      : in_(std::make_unique<base::BufferedInput>(std::move(inner))), threads_(std::max<size_t>(threads, 1)) {}

  ~Lz4BlocksReader() override {
    pool_.reset();  // joins before the pieces go
    if (headerCtx_ != nullptr) LZ4F_freeDecompressionContext(headerCtx_);
  }

  uint64_t wholeBlocks() const { return wholeBlocks_; }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (sequential_) return sequential_->read(buf, n);
      fillPipeline();
      if (queue_.empty()) {
        if (handover_) {
          if (auto s = handOver(); !s) return s.error();
          continue;
        }
        return size_t{0};
      }
      Piece& p = *queue_.front();
      switch (p.kind) {
        case Piece::Kind::kSkippable:
          break;
        case Piece::Kind::kHeader:
          frame_ = p.frame;
          produced_ = 0;
          break;
        case Piece::Kind::kEnd:
          if (!endChecksOut(p)) {
            if (auto s = handOver(); !s) return s.error();
            continue;
          }
          frame_.reset();
          sawFrame_ = true;
          break;
        case Piece::Kind::kBlock: {
          if (!p.checked) {
            bool ok;
            {
              std::unique_lock lock(m_);
              done_.wait(lock, [&] { return p.done; });
              ok = p.ok;
            }
            if (!ok) {
              if (auto s = handOver(); !s) return s.error();
              continue;
            }
            p.checked = true;
            wholeBlocks_++;
          }
          if (p.served < p.size) {
            const size_t k = std::min(n, p.size - p.served);
            std::memcpy(buf, p.data + p.served, k);
            p.served += k;
            produced_ += k;
            return k;
          }
          // The content checksum still reads the block.
          std::unique_lock lock(m_);
          done_.wait(lock, [&] { return p.hashed; });
          break;
        }
      }
      retire();
    }
  }

 private:
  // Where the sequential decoder takes over, once the queue is out: the
  // bytes of the piece taken so far, then the input or its failure.
  struct Handover {
    std::string raw;
    std::optional<base::Error> failure;
  };

  size_t maxBlocks() const {
    if (threads_ == 1) return 1;
    const size_t perUnit = std::max<size_t>(1, kBlockUnit / std::max<size_t>(cutBlockMax_, 1));
    return std::min(kMaxBlocks, std::max<size_t>(threads_, 2) * perUnit);
  }

  // Takes pieces off the input until as many blocks as may be held are,
  // the input ends, or the sequential decoder must take over.
  void fillPipeline() {
    while (!handover_ && !ended_ &&
           (queue_.empty() || (blocks_ < maxBlocks() && queue_.size() < 2 * maxBlocks() + 8 &&
                               held_ < maxBlocks() * 2 * cutBlockMax_ + kSkippableHeldMax)))
      takePiece();
  }

  void takePiece() {
    if (cutFrame_) return takeBlock();
    if (sawFrameCut_) {
      auto end = in_->atEnd();
      if (!end) return handOverHere(std::string(), end.error());
      if (*end) {
        ended_ = true;
        return;
      }
    }
    auto got = in_->ensure(kHeaderMax);
    if (!got) return handOverHere(std::string(), got.error());
    const size_t avail = in_->avail();
    if (avail < 8) return handOverHere(std::string());
    const uint8_t* p = in_->data();
    const uint32_t magic = base::le32(p);
    if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
      const size_t size = base::le32(p + 4);
      if (size > kSkippableHeldMax) return handOverHere(std::string());
      auto piece = spare(Piece::Kind::kSkippable);
      if (!take(piece->raw, 8 + size)) return;
      push(std::move(piece));
      return;
    }
    if (magic != kFrameMagic) return handOverHere(std::string());
    if (headerCtx_ == nullptr) {
      if (LZ4F_isError(LZ4F_createDecompressionContext(&headerCtx_, LZ4F_VERSION))) {
        headerCtx_ = nullptr;
        return handOverHere(std::string());
      }
    } else {
      LZ4F_resetDecompressionContext(headerCtx_);
    }
    LZ4F_frameInfo_t info{};
    size_t headerSize = avail;
    if (LZ4F_isError(LZ4F_getFrameInfo(headerCtx_, &info, p, &headerSize)) || info.frameType != LZ4F_frame ||
        info.blockMode != LZ4F_blockIndependent || info.dictID != 0 || info.blockSizeID < LZ4F_max64KB ||
        info.blockSizeID > LZ4F_max4MB)
      return handOverHere(std::string());
    auto frame = std::make_shared<Frame>();
    frame->head.blockSizeId = unsigned(info.blockSizeID);
    frame->head.blockChecksum = info.blockChecksumFlag == LZ4F_blockChecksumEnabled;
    frame->head.contentChecksum = info.contentChecksumFlag == LZ4F_contentChecksumEnabled;
    frame->head.declaredSize = info.contentSize;
    frame->blockMax = size_t(1) << (8 + 2 * unsigned(info.blockSizeID));
    auto piece = spare(Piece::Kind::kHeader);
    piece->frame = frame;
    if (!take(piece->raw, headerSize)) return;
    cutFrame_ = std::move(frame);
    cutBlockMax_ = cutFrame_->blockMax;
    push(std::move(piece));
  }

  // The next block of the frame being cut, or its end mark and checksum.
  void takeBlock() {
    auto got = in_->ensure(4);
    if (!got) return handOverHere(std::string(), got.error());
    if (!*got) return handOverHere(std::string());
    const uint32_t field = base::le32(in_->data());
    const Frame& f = *cutFrame_;
    if (field == 0) {
      auto piece = spare(Piece::Kind::kEnd);
      piece->frame = cutFrame_;
      if (!take(piece->raw, 4 + (f.head.contentChecksum ? 4 : 0))) return;
      cutFrame_.reset();
      sawFrameCut_ = true;
      push(std::move(piece));
      return;
    }
    const size_t size = field & 0x7FFFFFFFu;
    // An empty stored block is valid, yet no encoder writes one.
    if (size > f.blockMax || size == 0) return handOverHere(std::string());
    auto piece = spare(Piece::Kind::kBlock);
    piece->frame = cutFrame_;
    piece->stored = (field >> 31) != 0;
    if (!take(piece->raw, 4 + size + (f.head.blockChecksum ? 4 : 0))) return;
    // Without room the block fails and the sequential decoder says so.
    if (!piece->stored) (void)piece->out.reserve(f.blockMax);
    push(std::move(piece));
  }

  // A piece, with the room of an earlier one where there is one.
  std::shared_ptr<Piece> spare(Piece::Kind kind) {
    std::shared_ptr<Piece> p;
    if (kind == Piece::Kind::kBlock && !spare_.empty()) {
      p = std::move(spare_.back());
      spare_.pop_back();
    } else {
      p = std::make_shared<Piece>();
    }
    p->kind = kind;
    return p;
  }

  // Appends the next n input bytes to raw; on a cut or a failure, hands
  // over with what was taken.
  bool take(Bytes& raw, size_t n) {
    const size_t old = raw.size;
    if (!raw.reserve(old + n)) {
      handOverHere(std::string(raw.data.get(), old));
      return false;
    }
    // Read here rather than by readFull, which would drop what came before
    // a failure: those bytes are replayed too.
    for (size_t got = 0; got < n;) {
      auto k = in_->read(raw.data.get() + raw.size, n - got);
      if (!k) {
        handOverHere(std::string(raw.data.get(), raw.size), k.error());
        return false;
      }
      if (*k == 0) break;
      raw.size += *k;
      got += *k;
    }
    if (raw.size < old + n) {
      handOverHere(std::string(raw.data.get(), raw.size));
      return false;
    }
    return true;
  }

  void handOverHere(std::string raw, std::optional<base::Error> failure = std::nullopt) {
    if (failure) {
      // What arrived before the failure comes first, as it would have.
      raw.append(reinterpret_cast<const char*>(in_->data()), in_->avail());
      in_->consume(in_->avail());
    }
    handover_ = Handover{std::move(raw), std::move(failure)};
  }

  void push(std::shared_ptr<Piece> piece) {
    held_ += piece->held();
    queue_.push_back(piece);
    if (piece->kind != Piece::Kind::kBlock) return;
    blocks_++;
    if (piece->frame->head.contentChecksum) {
      std::lock_guard lock(m_);
      piece->frame->unhashed.push_back(piece.get());
    } else {
      piece->hashed = true;  // not shared yet
    }
    auto job = [this, piece] {
      decode(*piece);
      return base::Status{};
    };
    // The first block is decoded here: a stream of one small frame (a zip
    // entry) then costs no thread.
    if (!pool_ && submitted_ > 0 && threads_ > 1) pool_ = std::make_unique<base::Workers>(threads_);
    submitted_++;
    if (pool_) {
      pool_->submit(std::move(job));
    } else {
      (void)job();
    }
  }

  void decode(Piece& p) {
    const Frame& f = *p.frame;
    const char* payload = p.raw.data.get() + 4;
    const size_t size = p.raw.size - 4 - (f.head.blockChecksum ? 4 : 0);
    bool ok = !f.head.blockChecksum ||
              Xxh32::of(payload, size) == base::le32(reinterpret_cast<const uint8_t*>(payload + size));
    if (ok && p.stored) {
      p.data = payload;
      p.size = size;
    } else if (ok) {
      const int r = p.out.capacity >= f.blockMax
                        ? LZ4_decompress_safe(payload, p.out.data.get(), int(size), int(f.blockMax))
                        : -1;
      ok = r >= 0;
      p.data = p.out.data.get();
      p.size = ok ? size_t(r) : 0;
    }
    std::unique_lock lock(m_);
    p.done = true;
    p.ok = ok;
    hashInOrder(*p.frame, lock);
    done_.notify_all();
  }

  // Feeds the frame's content checksum every block that is next and
  // decoded, unless another worker is at it (it then takes this one too).
  void hashInOrder(Frame& f, std::unique_lock<std::mutex>& lock) {
    while (!f.hashing && !f.unhashed.empty() && f.unhashed.front()->done && f.unhashed.front()->ok) {
      Piece* b = f.unhashed.front();
      f.hashing = true;
      lock.unlock();
      f.hash.update(b->data, b->size);
      lock.lock();
      f.hashing = false;
      f.unhashed.pop_front();
      b->hashed = true;
      done_.notify_all();
    }
  }

  // Whether the frame's size and content checksum are right; every block
  // was given out, and so hashed.
  bool endChecksOut(const Piece& end) {
    const Frame& f = *end.frame;
    if (f.head.declaredSize != 0 && produced_ != f.head.declaredSize) return false;
    if (!f.head.contentChecksum) return true;
    std::lock_guard lock(m_);
    return base::le32(reinterpret_cast<const uint8_t*>(end.raw.data.get() + 4)) == f.hash.digest();
  }

  // The front piece is given out: a block keeps its room for a later one
  // (fresh pages cost more than the copy).
  void retire() {
    std::shared_ptr<Piece> p = std::move(queue_.front());
    queue_.pop_front();
    held_ -= p->held();
    if (p->kind != Piece::Kind::kBlock) return;
    blocks_--;
    if (spare_.size() < maxBlocks()) {
      p->frame.reset();
      p->raw.size = 0;
      p->data = nullptr;
      p->size = 0;
      p->done = p->ok = p->hashed = p->checked = false;
      p->served = 0;
      spare_.push_back(std::move(p));
    }
  }

  // The sequential decoder from the front of the queue on: every piece not
  // yet given out, the piece being taken, then the rest of the input;
  // inside the frame being given out if one is.
  base::Status handOver() {
    pool_.reset();
    std::optional<Lz4Resume> resume;
    if (frame_) {
      resume = frame_->head;
      resume->produced = produced_;
      resume->hash = frame_->hash;
    }
    std::string held;
    for (const auto& p : queue_) held.append(p->raw.data.get(), p->raw.size);
    queue_.clear();
    frame_.reset();
    cutFrame_.reset();
    ReaderPtr rest;
    if (handover_) {
      held += handover_->raw;
      if (handover_->failure) rest = std::make_unique<Failing>(*handover_->failure);
    }
    if (!rest) rest = std::move(in_);
    handover_.reset();
    auto seq = openLz4Sequential(std::make_unique<Replay>(std::move(held), std::move(rest)), sawFrame_, resume);
    if (!seq) return seq.error();
    sequential_ = std::move(*seq);
    return {};
  }

  std::unique_ptr<base::BufferedInput> in_;
  const size_t threads_;
  LZ4F_dctx* headerCtx_ = nullptr;  // reads frame headers only

  // The cutting, ahead of the reading.
  std::shared_ptr<Frame> cutFrame_;  // the frame whose blocks are being cut
  size_t cutBlockMax_ = kBlockUnit;
  bool sawFrameCut_ = false;  // a whole frame was cut: the input may end
  bool ended_ = false;
  std::optional<Handover> handover_;

  std::deque<std::shared_ptr<Piece>> queue_;  // in order, the front being given out
  size_t blocks_ = 0;                         // blocks in the queue
  size_t held_ = 0;                           // room the queued pieces hold
  std::vector<std::shared_ptr<Piece>> spare_;
  uint64_t submitted_ = 0;
  uint64_t wholeBlocks_ = 0;

  // The reading.
  std::shared_ptr<Frame> frame_;  // the frame being given out
  uint64_t produced_ = 0;         // of it
  bool sawFrame_ = false;         // a frame was given out whole

  std::mutex m_;
  std::condition_variable done_;
  std::unique_ptr<base::Workers> pool_;

  ReaderPtr sequential_;
};

}  // namespace

uint64_t lz4WholeBlocks(const base::Reader& r) {
  const auto* b = dynamic_cast<const Lz4BlocksReader*>(&r);
  return b != nullptr ? b->wholeBlocks() : 0;
}

size_t lz4Threads() { return base::workerCount(kLz4MaxWorkers); }

base::Result<ReaderPtr> openLz4Threads(ReaderPtr inner, size_t threads) {
  return ReaderPtr(std::make_unique<Lz4BlocksReader>(std::move(inner), threads));
}

}  // namespace pkg::unpack::codecs::detail

namespace pkg::unpack::codecs {

base::Result<ReaderPtr> openLz4(ReaderPtr inner) {
  return detail::openLz4Threads(std::move(inner), detail::lz4Threads());
}

}  // namespace pkg::unpack::codecs

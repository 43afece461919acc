/*
 * Fills blocks from a source on a producer thread while the consumer drains them. A block goes
 * from free_ to the producer, through full_ to the consumer as cur_, and back to free_ when the
 * consumer needs the next one. m_ guards both lists and the end, error and stop state; a block in
 * neither list belongs to one side, which uses it without the lock. With startAfter set, the
 * consumer reads the source itself until that budget is spent.
 */
#include "pkg/unpack/codecs/readahead.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace pkg::unpack::codecs::detail {

namespace {

struct Block {
  std::unique_ptr<char[]> data;
  size_t len = 0;
};

class ReadAhead : public base::LendingReader {
 public:
  ReadAhead(std::unique_ptr<base::Reader> source, const ReadAheadOptions& o)
      : source_(std::move(source)), blockSize_(o.blockSize), storage_(o.blocks), direct_(o.startAfter) {
    for (auto& b : storage_) free_.push_back(&b);
  }

  ~ReadAhead() override {
    {
      // Set under the lock, so that the producer cannot miss the wake-up between testing stop_ and
      // going to sleep.
      std::lock_guard lock(m_);
      stop_ = true;
    }
    producerCv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  base::Status start() {
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (const std::system_error& e) {
      return base::Error(std::string("starting read-ahead thread: ") + e.what());
    }
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    // Must come before readDirect(), which would take the 0 bytes for the end of the stream.
    if (n == 0) return size_t{0};
    // joinable() tells whether the thread was ever started: it stays true after produce() returns,
    // until the destructor joins.
    if (!thread_.joinable()) {
      if (direct_ > 0 || directEnded_) return readDirect(buf, n);
      if (auto s = start(); !s) return s.error();
    }
    auto more = next();
    if (!more) return more.error();
    if (!*more) return size_t{0};
    size_t k = std::min(n, cur_->len - curPos_);
    std::memcpy(buf, cur_->data.get() + curPos_, k);
    curPos_ += k;
    return k;
  }

  // The rest of the block at hand, which goes back to the producer at the
  // next call.
  base::Result<std::span<const uint8_t>> lend() override {
    if (!thread_.joinable()) {
      if (direct_ > 0 || directEnded_) {
        // Before the thread, a block is this thread's to read into.
        Block& b = storage_.front();
        if (!b.data) {
          b.data.reset(new (std::nothrow) char[blockSize_]);
          if (!b.data) return base::Error("out of memory");
        }
        auto r = readDirect(b.data.get(), blockSize_);
        if (!r) return r.error();
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data.get()), *r);
      }
      if (auto s = start(); !s) return s.error();
    }
    auto more = next();
    if (!more) return more.error();
    if (!*more) return std::span<const uint8_t>();
    std::span<const uint8_t> v(reinterpret_cast<const uint8_t*>(cur_->data.get()) + curPos_, cur_->len - curPos_);
    // Marks the block drained without releasing it, so the span stays valid until next() hands the
    // block back.
    curPos_ = cur_->len;
    return v;
  }

 private:
  base::Result<size_t> readDirect(char* buf, size_t n) {
    // With startAfter at 1 MiB and full reads of 64 KiB, 16 reads bring direct_ to 0 and the 17th
    // call starts the thread. An end or error before that keeps later calls here.
    auto r = source_->read(buf, directEnded_ ? n : std::min(n, direct_));
    if (!r.ok() || *r == 0) {
      directEnded_ = true;
    } else if (!directEnded_) {
      direct_ -= *r;
    }
    return r;
  }

  // A block with bytes left at cur_, the drained one handed back; false at
  // the end.
  base::Result<bool> next() {
    if (cur_ != nullptr && curPos_ < cur_->len) return true;
    std::unique_lock lock(m_);
    if (cur_ != nullptr) {
      // Handed back before the wait: with a single block, the producer could otherwise never fill
      // another.
      free_.push_back(cur_);
      cur_ = nullptr;
      producerCv_.notify_one();
    }
    consumerCv_.wait(lock, [&] { return !full_.empty() || ended_ || err_; });
    // Full blocks go out before the error or the end, so bytes read ahead of a failure are not
    // lost.
    if (full_.empty()) {
      if (err_) return *err_;
      return false;
    }
    cur_ = full_.front();
    full_.pop_front();
    curPos_ = 0;
    return true;
  }

  void produce() {
    for (;;) {
      Block* b;
      {
        std::unique_lock lock(m_);
        producerCv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        b = free_.back();
        free_.pop_back();
      }
      std::optional<base::Error> err;
      bool ended = false;
      bool failed = false;
      if (!b->data) {
        b->data.reset(new (std::nothrow) char[blockSize_]);
        if (!b->data) err = base::Error("out of memory");
      }
      b->len = 0;
      while (!err && b->len < blockSize_) {
        // Tested before each source read, so destruction waits for no more than the one under way.
        if (stopping()) return;
        auto r = source_->read(b->data.get() + b->len, blockSize_ - b->len);
        if (!r) {
          err = r.error();
        } else if (*r == 0) {
          ended = true;
          break;
        } else {
          b->len += *r;
        }
      }
      failed = err.has_value();
      {
        std::lock_guard lock(m_);
        // An empty block is not queued, since read() would return 0 for it, which means the end.
        if (b->len > 0) {
          full_.push_back(b);
        } else {
          free_.push_back(b);
        }
        if (err) err_ = std::move(err);
        if (ended) ended_ = true;
      }
      consumerCv_.notify_one();
      if (failed || ended) return;
    }
  }

  bool stopping() {
    std::lock_guard lock(m_);
    return stop_;
  }

  std::unique_ptr<base::Reader> source_;  // used by the producer thread only
  const size_t blockSize_;
  // Never resized: free_, full_ and cur_ point into it.
  std::vector<Block> storage_;

  std::mutex m_;
  std::condition_variable producerCv_;
  std::condition_variable consumerCv_;
  std::vector<Block*> free_;
  std::deque<Block*> full_;
  std::optional<base::Error> err_;
  bool ended_ = false;
  bool stop_ = false;

  Block* cur_ = nullptr;  // owned by the consumer while it drains it
  size_t curPos_ = 0;
  size_t direct_;  // bytes still to read on the consumer's thread
  bool directEnded_ = false;  // the stream ended before the thread was needed

  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<base::Reader>> startReadAhead(std::unique_ptr<base::Reader> source,
                                                           ReadAheadOptions options) {
  auto r = std::make_unique<ReadAhead>(std::move(source), options);
  // Starting here reports a thread failure to the opener instead of the first read.
  if (options.startAfter == 0) {
    if (auto s = r->start(); !s) return s.error();
  }
  return std::unique_ptr<base::Reader>(std::move(r));
}

}  // namespace pkg::unpack::codecs::detail

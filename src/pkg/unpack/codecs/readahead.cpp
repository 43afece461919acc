#include "pkg/unpack/codecs/readahead.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace pkg::unpack::codecs::detail {

namespace {

struct Block {
  std::unique_ptr<char[]> data;
  size_t len = 0;
};

class ReadAhead : public base::Reader {
 public:
  ReadAhead(std::unique_ptr<base::Reader> source, size_t blockSize, size_t blocks)
      : source_(std::move(source)), blockSize_(blockSize), storage_(blocks) {
    for (auto& b : storage_) free_.push_back(&b);
  }

  ~ReadAhead() override {
    {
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
    if (n == 0) return size_t{0};
    if (cur_ == nullptr || curPos_ == cur_->len) {
      std::unique_lock lock(m_);
      if (cur_ != nullptr) {
        free_.push_back(cur_);
        cur_ = nullptr;
        producerCv_.notify_one();
      }
      consumerCv_.wait(lock, [&] { return !full_.empty() || ended_ || err_; });
      if (full_.empty()) {
        if (err_) return *err_;
        return size_t{0};
      }
      cur_ = full_.front();
      full_.pop_front();
      curPos_ = 0;
    }
    size_t k = std::min(n, cur_->len - curPos_);
    std::memcpy(buf, cur_->data.get() + curPos_, k);
    curPos_ += k;
    return k;
  }

 private:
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

  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<base::Reader>> startReadAhead(std::unique_ptr<base::Reader> source,
                                                           size_t blockSize, size_t blocks) {
  auto r = std::make_unique<ReadAhead>(std::move(source), blockSize, blocks);
  if (auto s = r->start(); !s) return s.error();
  return std::unique_ptr<base::Reader>(std::move(r));
}

}  // namespace pkg::unpack::codecs::detail

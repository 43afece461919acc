#include "pkg/unpack/filepool.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace pkg::unpack::detail {

namespace {

// Beyond the data, what a queued file costs (path, job, bookkeeping).
constexpr size_t kJobOverhead = 512;
constexpr size_t kMaxWriters = 8;
constexpr size_t kBatchFiles = 32;
constexpr size_t kBatchBytes = 1u << 20;
// Past this many files in flight the writers are waited for, so the set of
// their paths stays small.
constexpr size_t kMaxScheduled = 16384;

base::Workers::Limits limits() {
  base::Workers::Limits l;
  l.maxBytes = 32u << 20;
  l.maxJobs = 4096;
  return l;
}

// A large file's data on its way from the reading thread to the writer,
// a few chunks at a time.
class Channel {
 public:
  static constexpr size_t kChunk = 1u << 20;
  static constexpr size_t kMaxQueued = 4u << 20;

  // Waits for room; false once the writer is gone (it failed, or was dropped
  // after an earlier failure): the rest of the data is not wanted.
  bool push(std::unique_ptr<char[]> chunk, size_t n) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return gone_ || queued_ + n <= kMaxQueued || chunks_.empty(); });
    if (gone_) return false;
    queued_ += n;
    chunks_.push_back({std::move(chunk), n});
    ready_.notify_one();
    return true;
  }

  // The end of the data, or its failure, which the writer then reports.
  void close(std::optional<base::Error> failure = std::nullopt) {
    std::lock_guard lock(mu_);
    closed_ = true;
    failure_ = std::move(failure);
    ready_.notify_one();
  }

  void abandon() {
    std::lock_guard lock(mu_);
    gone_ = true;
    room_.notify_one();
  }

  // The writer's side: up to n bytes, 0 at the end.
  base::Result<size_t> read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty()) {
      if (failure_) return *failure_;
      return size_t{0};
    }
    Chunk& c = chunks_.front();
    size_t k = std::min(n, c.size - c.pos);
    std::memcpy(buf, c.data.get() + c.pos, k);
    c.pos += k;
    if (c.pos == c.size) {
      queued_ -= c.size;
      chunks_.pop_front();
      room_.notify_one();
    }
    return k;
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size;
    size_t pos = 0;
  };
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Chunk> chunks_;
  size_t queued_ = 0;
  bool closed_ = false, gone_ = false;
  std::optional<base::Error> failure_;
};

class ChannelReader : public base::Reader {
 public:
  explicit ChannelReader(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~ChannelReader() override { ch_->abandon(); }
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;
  base::Result<size_t> read(char* buf, size_t n) override { return ch_->read(buf, n); }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace

size_t writerThreads(size_t requested) { return requested != 0 ? requested : base::workerCount(kMaxWriters); }

FilePool::FilePool(size_t threads) : pool_(threads, limits()) {}

FilePool::~FilePool() { flush(); }

base::Status FilePool::settle(const std::string& path) {
  if (scheduled_.empty()) return {};
  const std::string_view p(path);
  bool hit = scheduled_.count(p) != 0;
  for (size_t i = p.find('/', 1); !hit && i != std::string_view::npos; i = p.find('/', i + 1))
    hit = scheduled_.count(p.substr(0, i)) != 0;
  if (!hit) return {};
  return finish();
}

void FilePool::flush() {
  if (batch_.empty()) return;
  const size_t bytes = batchBytes_;
  pool_.submit(
      [files = std::move(batch_)]() -> base::Status {
        // In archive order; the first failure ends the batch, as it would end the unpacking.
        for (const File& f : files) {
          auto st = writeFileBytes(f.path, f.perm, std::string_view(f.data.get(), f.size), f.mtime, f.exclusive);
          if (!st) return st;
        }
        return {};
      },
      bytes);
  batch_.clear();
  batchBytes_ = 0;
}

base::Status FilePool::write(const std::string& path, mode_t perm, base::Reader& data, int64_t size,
                             HoleSource* holes, const ModTime& mtime, bool exclusive) {
  if (!threaded() || holes != nullptr || size < 0) {
    flush();  // the writers go on meanwhile
    if (auto st = writeRegularFile(path, perm, data, holes, mtime, exclusive); !st) return firstOf(st.error());
    return {};
  }
  if (size > kSmallFile) return stream(path, perm, data, mtime, exclusive);
  const size_t n = static_cast<size_t>(size);
  std::unique_ptr<char[]> buf(n != 0 ? new char[n] : nullptr);
  size_t got = 0;
  base::Status readFailure;
  while (got < n) {
    auto k = data.read(buf.get() + got, n - got);
    if (!k) {
      readFailure = base::wrap(path + ": writing file", k.error());
      break;
    }
    if (*k == 0) break;
    got += *k;
  }
  if (readFailure.ok() && got == n) {
    // The reader says where the data ends: anything left is a damaged stream.
    char extra;
    auto k = data.read(&extra, 1);
    if (!k) readFailure = base::wrap(path + ": writing file", k.error());
  }
  scheduled_.insert(path);
  batchBytes_ += got + path.size() + kJobOverhead;
  // A file cut short keeps the time of its writing: it is not the archived file.
  const bool whole = readFailure.ok() && got == n;
  batch_.push_back({path, perm, std::move(buf), got, whole ? mtime : ModTime{}, exclusive});
  if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes) flush();
  if (!readFailure.ok()) {
    // What was read is on disk, as when written directly; then the failure.
    if (auto st = finish(); !st) return st;
    return readFailure;
  }
  if (scheduled_.size() >= kMaxScheduled) return finish();
  return {};
}

base::Status FilePool::stream(const std::string& path, mode_t perm, base::Reader& data, const ModTime& mtime,
                              bool exclusive) {
  flush();
  auto ch = std::make_shared<Channel>();
  scheduled_.insert(path);
  pool_.submit(
      [path, perm, r = std::make_unique<ChannelReader>(ch), mtime, exclusive]() -> base::Status {
        return writeRegularFile(path, perm, *r, nullptr, mtime, exclusive);
      },
      Channel::kMaxQueued + Channel::kChunk + path.size() + kJobOverhead);
  for (;;) {
    std::unique_ptr<char[]> chunk(new char[Channel::kChunk]);
    size_t got = 0;
    std::optional<base::Error> failure;
    while (got < Channel::kChunk) {
      auto k = data.read(chunk.get() + got, Channel::kChunk - got);
      if (!k) {
        failure = k.error();
        break;
      }
      if (*k == 0) break;
      got += *k;
    }
    if (got > 0 && !ch->push(std::move(chunk), got)) return {};  // the writer failed: its failure is reported
    if (failure) {
      // The writer writes what came, then fails with this, as a direct write would.
      ch->close(std::move(failure));
      return finish();
    }
    if (got < Channel::kChunk) {
      ch->close();
      return {};
    }
  }
}

base::Status FilePool::write(const std::string& path, mode_t perm, std::unique_ptr<base::Reader> data,
                             size_t bytes, const ModTime& mtime, bool exclusive) {
  if (!threaded()) {
    if (auto st = writeRegularFile(path, perm, *data, nullptr, mtime, exclusive); !st) return st;
    return {};
  }
  flush();
  if (scheduled_.size() >= kMaxScheduled) {
    if (auto st = finish(); !st) return st;
  }
  scheduled_.insert(path);
  pool_.submit(
      [path, perm, data = std::move(data), mtime, exclusive]() -> base::Status {
        return writeRegularFile(path, perm, *data, nullptr, mtime, exclusive);
      },
      bytes + path.size() + kJobOverhead);
  return {};
}

base::Status FilePool::finish() {
  flush();
  scheduled_.clear();
  return pool_.wait();
}

base::Error FilePool::firstOf(const base::Error& own) {
  if (auto st = finish(); !st) return st.error();
  return own;
}

}  // namespace pkg::unpack::detail

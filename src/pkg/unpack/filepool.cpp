#include "pkg/unpack/filepool.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fs.h"

namespace pkg::unpack::detail {

namespace {

// Beyond the data, what a queued file costs (path, job, bookkeeping).
constexpr size_t kJobOverhead = 512;
constexpr size_t kMaxWriters = 8;
constexpr size_t kBatchFiles = 32;
// A batch's buffer: any small file fits in an empty one.
constexpr size_t kBatchBytes = static_cast<size_t>(FilePool::kSmallFile);
// Buffers kept for reuse beyond those in flight.
constexpr size_t kSpareBuffers = 8;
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

std::unique_ptr<char[]> FilePool::Buffers::take() {
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      auto b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  return std::make_unique_for_overwrite<char[]>(kBatchBytes);
}

void FilePool::Buffers::give(std::unique_ptr<char[]> b) {
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
}

// Read before any writer starts: the fallback that sets the umask and puts
// it back must not meet a file being created.
FilePool::FilePool(size_t threads) : umask_(base::processUmask()), pool_(threads, limits()) {}

FilePool::~FilePool() { flush(); }

// Twice the most paths held, a power of two: probes stay short.
constexpr size_t kScheduledSlots = 2 * kMaxScheduled;
static_assert((kScheduledSlots & (kScheduledSlots - 1)) == 0);

FilePool::Scheduled::Scheduled() : slots_(kScheduledSlots, 0) {}

uint64_t FilePool::Scheduled::keyOf(std::string_view path) {
  const uint64_t h = std::hash<std::string_view>{}(path);
  return h != 0 ? h : 1;
}

void FilePool::Scheduled::insert(std::string_view path) {
  const uint64_t k = keyOf(path);
  for (size_t i = k & (kScheduledSlots - 1);; i = (i + 1) & (kScheduledSlots - 1)) {
    if (slots_[i] == k) return;
    if (slots_[i] == 0) {
      slots_[i] = k;
      used_.push_back(static_cast<uint32_t>(i));
      return;
    }
  }
}

bool FilePool::Scheduled::has(std::string_view path) const {
  const uint64_t k = keyOf(path);
  for (size_t i = k & (kScheduledSlots - 1);; i = (i + 1) & (kScheduledSlots - 1)) {
    if (slots_[i] == k) return true;
    if (slots_[i] == 0) return false;
  }
}

void FilePool::Scheduled::clear() {
  for (uint32_t i : used_) slots_[i] = 0;
  used_.clear();
}

base::Status FilePool::settle(std::string_view p, bool prefixes) {
  if (scheduled_.empty()) return {};
  bool hit = scheduled_.has(p);
  for (size_t i = p.find('/', 1); prefixes && !hit && i != std::string_view::npos; i = p.find('/', i + 1))
    hit = scheduled_.has(p.substr(0, i));
  if (!hit) return {};
  return finish();
}

void FilePool::flush() {
  if (batch_.empty()) return;
  const size_t bytes = batchBytes_ + (batchBuf_ ? kBatchBytes : 0);
  pool_.submit(
      [this, files = std::move(batch_), buf = std::move(batchBuf_)]() mutable -> base::Status {
        // In archive order; the first failure ends the batch, as it would end the unpacking.
        base::Status st;
        for (const File& f : files) {
          st = writeFileBytes(f.path, f.perm, std::string_view(f.data, f.size), f.mtime, f.exclusive, umask_);
          if (!st) break;
        }
        if (buf) buffers_.give(std::move(buf));
        return st;
      },
      bytes);
  batch_.clear();
  batchUsed_ = 0;
  batchBytes_ = 0;
}

base::Status FilePool::write(std::string path, mode_t perm, base::Reader& data, int64_t size,
                             HoleSource* holes, const ModTime& mtime, bool exclusive) {
  if (!threaded() || holes != nullptr || size < 0) {
    flush();  // the writers go on meanwhile
    if (auto st = writeRegularFile(path, perm, data, holes, mtime, exclusive, umask_); !st) return firstOf(st.error());
    return {};
  }
  if (size > kSmallFile) return stream(path, perm, data, mtime, exclusive);
  const size_t n = static_cast<size_t>(size);
  if (batchBuf_ && batchUsed_ + n > kBatchBytes) flush();
  if (!batchBuf_ && n != 0) batchBuf_ = buffers_.take();
  char* buf = n != 0 ? batchBuf_.get() + batchUsed_ : nullptr;
  size_t got = 0;
  base::Status readFailure;
  while (got < n) {
    auto k = data.read(buf + got, n - got);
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
  batchUsed_ += got;
  batchBytes_ += path.size() + kJobOverhead;
  // A file cut short keeps the time of its writing: it is not the archived file.
  const bool whole = readFailure.ok() && got == n;
  batch_.push_back({std::move(path), perm, buf, got, whole ? mtime : ModTime{}, exclusive});
  if (batch_.size() >= kBatchFiles || batchUsed_ + batchBytes_ >= kBatchBytes) flush();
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
  if (scheduled_.size() >= kMaxScheduled) {
    if (auto st = finish(); !st) return st;
  }
  auto ch = std::make_shared<Channel>();
  scheduled_.insert(path);
  pool_.submit(
      [path, perm, r = std::make_unique<ChannelReader>(ch), mtime, exclusive, umask = umask_]() -> base::Status {
        return writeRegularFile(path, perm, *r, nullptr, mtime, exclusive, umask);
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

base::Status FilePool::write(std::string path, mode_t perm, DataOpener open, size_t bytes, const ModTime& mtime,
                             bool exclusive) {
  if (!threaded()) {
    auto data = open();
    if (!data) return data.error();
    return writeRegularFile(path, perm, **data, nullptr, mtime, exclusive, umask_);
  }
  flush();
  if (scheduled_.size() >= kMaxScheduled) {
    if (auto st = finish(); !st) return st;
  }
  scheduled_.insert(path);
  const size_t held = bytes + path.size() + kJobOverhead;
  pool_.submit(
      [path = std::move(path), perm, open = std::move(open), mtime, exclusive, umask = umask_]() -> base::Status {
        auto data = open();
        if (!data) return data.error();
        return writeRegularFile(path, perm, **data, nullptr, mtime, exclusive, umask);
      },
      held);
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

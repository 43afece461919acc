#include "pkg/unpack/filepool.h"

#include <string_view>
#include <utility>

namespace pkg::unpack::detail {

namespace {

// Beyond the data, what a queued file costs (path, job, bookkeeping).
constexpr size_t kJobOverhead = 512;
constexpr size_t kMaxWriters = 8;

base::Workers::Limits limits() {
  base::Workers::Limits l;
  l.maxBytes = 32u << 20;
  l.maxJobs = 4096;
  return l;
}

}  // namespace

size_t writerThreads(size_t requested) { return requested != 0 ? requested : base::workerCount(kMaxWriters); }

FilePool::FilePool(size_t threads) : pool_(threads, limits()) {}

base::Status FilePool::settle(const std::string& path) {
  if (scheduled_.empty()) return {};
  bool hit = scheduled_.count(path) != 0;
  for (size_t i = path.find('/', 1); !hit && i != std::string::npos; i = path.find('/', i + 1))
    hit = scheduled_.count(path.substr(0, i)) != 0;
  if (!hit) return {};
  scheduled_.clear();
  return pool_.wait();
}

base::Status FilePool::write(const std::string& path, mode_t perm, base::Reader& data, int64_t size,
                             HoleSource* holes, const ModTime& mtime) {
  if (!threaded() || holes != nullptr || size > kSmallFile || size < 0) {
    if (auto st = writeRegularFile(path, perm, data, holes, mtime); !st) return firstOf(st.error());
    return {};
  }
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
  pool_.submit(
      [path, perm, buf = std::move(buf), got, mtime]() -> base::Status {
        return writeFileBytes(path, perm, std::string_view(buf.get(), got), mtime);
      },
      got + path.size() + kJobOverhead);
  if (!readFailure.ok()) {
    // What was read is on disk, as when written directly; then the failure.
    if (auto st = finish(); !st) return st;
    return readFailure;
  }
  return {};
}

base::Status FilePool::write(const std::string& path, mode_t perm, std::unique_ptr<base::Reader> data,
                             size_t bytes, const ModTime& mtime) {
  if (!threaded()) {
    if (auto st = writeRegularFile(path, perm, *data, nullptr, mtime); !st) return st;
    return {};
  }
  scheduled_.insert(path);
  pool_.submit(
      [path, perm, data = std::move(data), mtime]() -> base::Status {
        return writeRegularFile(path, perm, *data, nullptr, mtime);
      },
      bytes + path.size() + kJobOverhead);
  return {};
}

base::Status FilePool::finish() {
  scheduled_.clear();
  return pool_.wait();
}

base::Error FilePool::firstOf(const base::Error& own) {
  if (auto st = finish(); !st) return st.error();
  return own;
}

}  // namespace pkg::unpack::detail

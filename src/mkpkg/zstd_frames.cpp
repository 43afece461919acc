#include "mkpkg/zstd_frames.h"

#include <zstd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/workers.h"

namespace pkg::mkpkg {

namespace {

struct Frame {
  std::string in;
  std::string out;
  std::optional<base::Error> err;
  bool done = false;  // guarded by State::mu
};

base::Error zstdError(size_t rc) { return base::Error(std::string("zstd: ") + ZSTD_getErrorName(rc)); }

}  // namespace

struct ZstdFrameWriter::State {
  int fd;
  std::string path;
  size_t inFlight;
  std::string cur;
  std::deque<std::shared_ptr<Frame>> frames;  // in file order
  std::optional<base::Error> failed;
  bool any = false;  // a frame was submitted

  std::mutex mu;
  std::condition_variable doneCv;
  std::vector<ZSTD_CCtx*> idle;  // contexts kept for the next frames
  // Last, so that it joins its threads before anything above goes.
  std::unique_ptr<base::Workers> pool;

  ~State() {
    pool.reset();
    for (ZSTD_CCtx* c : idle) ZSTD_freeCCtx(c);
  }

  ZSTD_CCtx* takeContext() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        ZSTD_CCtx* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return nullptr;
    // A frame compressed in one call declares its size; the checksum lets
    // every reader check it.
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kZstdLevel);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    return c;
  }

  void compress(Frame& f) {
    ZSTD_CCtx* c = takeContext();
    if (c == nullptr) {
      f.err = base::Error("zstd: out of memory");
    } else {
      f.out.resize(ZSTD_compressBound(f.in.size()));
      size_t rc = ZSTD_compress2(c, f.out.data(), f.out.size(), f.in.data(), f.in.size());
      if (ZSTD_isError(rc)) {
        f.err = zstdError(rc);
        f.out.clear();
      } else {
        f.out.resize(rc);
      }
    }
    f.in = std::string();
    std::lock_guard lock(mu);
    if (c != nullptr) idle.push_back(c);
    f.done = true;
    doneCv.notify_all();
  }

  // Writes the oldest frame once it is compressed.
  base::Status writeFront() {
    std::shared_ptr<Frame> f = frames.front();
    {
      std::unique_lock lock(mu);
      doneCv.wait(lock, [&] { return f->done; });
    }
    frames.pop_front();
    if (f->err) return *f->err;
    return base::writeAll(fd, f->out, path);
  }

  base::Status submit() {
    any = true;
    auto f = std::make_shared<Frame>();
    f->in = std::move(cur);
    cur = std::string();
    frames.push_back(f);
    pool->submit([this, f] {
      compress(*f);
      return base::Status{};
    });
    while (frames.size() > inFlight) {
      if (auto st = writeFront(); !st) return st;
    }
    return {};
  }
};

ZstdFrameWriter::ZstdFrameWriter(int fd, std::string path, size_t threads) : s_(std::make_unique<State>()) {
  s_->fd = fd;
  s_->path = std::move(path);
  // Every thread busy, and as many frames done and waiting to be written.
  s_->inFlight = 2 * std::max<size_t>(threads, 1);
  s_->pool = std::make_unique<base::Workers>(threads);
}

ZstdFrameWriter::~ZstdFrameWriter() = default;

base::Status ZstdFrameWriter::write(const char* data, size_t n) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  while (n > 0) {
    if (s.cur.capacity() < kFrameContent) s.cur.reserve(kFrameContent);
    size_t k = std::min(n, kFrameContent - s.cur.size());
    s.cur.append(data, k);
    data += k;
    n -= k;
    if (s.cur.size() == kFrameContent) {
      if (auto st = s.submit(); !st) {
        s.failed = st.error();
        return st;
      }
    }
  }
  return {};
}

base::Status ZstdFrameWriter::finish() {
  State& s = *s_;
  if (s.failed) return *s.failed;
  base::Status st;
  // A stream of no bytes is still one (empty) frame.
  if (!s.cur.empty() || !s.any) st = s.submit();
  while (st && !s.frames.empty()) st = s.writeFront();
  if (!st) s.failed = st.error();
  return st;
}

}  // namespace pkg::mkpkg

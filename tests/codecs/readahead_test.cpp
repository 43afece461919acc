// The read-ahead thread: order of blocks, its memory bound, errors, and
// stopping at once when the reader goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "pkg/unpack/codecs/readahead.h"

namespace codecstest {
namespace {

namespace d = pkg::unpack::codecs::detail;
using namespace std::chrono_literals;

// An endless counting source that records how much it has handed out, and
// optionally fails after a given amount.
class Source : public base::Reader {
 public:
  // Both atomics belong to the test, which polls them while the read-ahead thread calls read. They
  // must outlive the reader that owns this source.
  Source(std::atomic<size_t>& produced, std::atomic<bool>& destroyed, size_t failAfter = SIZE_MAX)
      : produced_(produced), destroyed_(destroyed), failAfter_(failAfter) {}
  ~Source() override { destroyed_ = true; }
  base::Result<size_t> read(char* buf, size_t n) override {
    if (produced_ >= failAfter_) return base::Error("source failed");
    // The check above keeps the subtraction from wrapping. The source hands out exactly failAfter_
    // bytes in total, and after that each read fails.
    n = std::min({n, size_t{100000}, failAfter_ - produced_});
    // The byte at offset i is i % 251, so offset 251 is 0 again. Since 251 is prime, blocks of a
    // size it does not divide start at different points of the pattern, and a lost or swapped
    // block shows.
    for (size_t i = 0; i < n; i++) buf[i] = char((produced_ + i) % 251);
    produced_ += n;
    return n;
  }

 private:
  std::atomic<size_t>& produced_;
  std::atomic<bool>& destroyed_;
  size_t failAfter_;
};

TEST(ReadAhead, HoldsAtMostItsBlocksAheadOfTheConsumer) {
  std::atomic<size_t> produced{0};
  std::atomic<bool> destroyed{false};
  {
    auto r = d::startReadAhead(std::make_unique<Source>(produced, destroyed));
    ASSERT_TRUE(r.ok());
    const size_t bound = d::kReadAheadBlocks * d::kReadAheadBlockSize;
    // Waits up to 10 seconds for the producer to fill its blocks. The loop stops as soon as the
    // bound is reached, so the extra 50 ms gives a producer that ignores the bound time to go past
    // it.
    for (int i = 0; i < 2000 && produced < bound; i++) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(produced, bound);

    // Taking 1.5 blocks frees exactly one block for the producer.
    std::string got(d::kReadAheadBlockSize * 3 / 2, '\0');
    // The first block is used up, while the second is only half read and still counts as held.
    auto n = base::readFull(**r, got.data(), got.size());
    ASSERT_TRUE(n.ok());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], char(i % 251)) << i;
    for (int i = 0; i < 2000 && produced < bound + d::kReadAheadBlockSize; i++) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(produced, bound + d::kReadAheadBlockSize);
  }
  // Checked without waiting: destroying the reader must stop the producer, stuck on full blocks,
  // and destroy the source before it returns.
  EXPECT_TRUE(destroyed);
}

TEST(ReadAhead, DeliversEverythingBeforeTheSourcesErrorThenKeepsTheError) {
  std::atomic<size_t> produced{0};
  std::atomic<bool> destroyed{false};
  // Two full blocks and a partial one, so the bytes of an unfinished block must also come out
  // before the error.
  const size_t failAfter = 2 * d::kReadAheadBlockSize + 12345;
  auto r = d::startReadAhead(std::make_unique<Source>(produced, destroyed, failAfter));
  ASSERT_TRUE(r.ok());
  std::string out;
  auto s = base::readAll(**r, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "source failed");
  ASSERT_EQ(out.size(), failAfter);
  for (size_t i = 0; i < out.size(); i += 4099) ASSERT_EQ(out[i], char(i % 251)) << i;
  char c;
  // A further read must repeat the error and not look like a clean end.
  auto again = (*r)->read(&c, 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "source failed");
}

TEST(ReadAhead, PassesAFiniteStreamThroughUnchanged) {
  const std::string data = sample(5 * d::kReadAheadBlockSize + 17, 40);
  // The stream ends in a 17-byte partial block. One buffer takes 7 bytes at a time, the other is 3
  // MiB.
  for (size_t buf : {size_t{7}, size_t{3} << 20}) {
    auto r = d::startReadAhead(mem(data, 4096));
    ASSERT_TRUE(r.ok());
    std::string out;
    std::vector<char> b(buf);
    for (;;) {
      auto n = (*r)->read(b.data(), b.size());
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      out.append(b.data(), *n);
    }
    EXPECT_TRUE(out == data) << buf;
    char c;
    // Reading past the end must keep giving 0 bytes.
    auto end = (*r)->read(&c, 1);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
  }
}

// Records on which thread each read ran.
class ThreadNoting : public base::Reader {
 public:
  // reads has no lock, so reads on the two threads must not overlap, and the test looks at the
  // list only after the reader is gone.
  ThreadNoting(std::string data, std::vector<std::pair<std::thread::id, size_t>>& reads)
      : inner_(std::move(data), 10000), reads_(reads) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto r = inner_.read(buf, n);
    if (r.ok()) reads_.emplace_back(std::this_thread::get_id(), *r);
    return r;
  }

 private:
  MemReader inner_;
  std::vector<std::pair<std::thread::id, size_t>>& reads_;
};

TEST(ReadAhead, ADelayedStartReadsTheFirstBytesOnTheCallersThread) {
  const size_t startAfter = 123457;
  // Streams shorter than the delay, exactly as long, and far longer. The first two must never
  // cause a read on another thread that returns data.
  for (size_t size : {size_t{5000}, startAfter, size_t{3} << 20}) {
    const std::string data = sample(size, 41);
    std::vector<std::pair<std::thread::id, size_t>> reads;
    std::string out;
    {
      d::ReadAheadOptions o;
      o.startAfter = startAfter;
      auto r = d::startReadAhead(std::make_unique<ThreadNoting>(data, reads), o);
      ASSERT_TRUE(r.ok());
      std::vector<char> buf(7777);
      for (;;) {
        auto n = (*r)->read(buf.data(), buf.size());
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        out.append(buf.data(), *n);
      }
    }
    EXPECT_TRUE(out == data) << size;
    size_t onCaller = 0, elsewhere = 0;
    for (auto [id, n] : reads) {
      if (id == std::this_thread::get_id()) {
        // Once another thread has read data, the caller's thread must not read the source again.
        EXPECT_EQ(elsewhere, 0u) << "a read on the caller's thread after the thread started";
        onCaller += n;
      } else {
        elsewhere += n;
      }
    }
    // The switch must fall exactly at startAfter, though neither the 7777-byte buffer nor the
    // source's 10000-byte pieces line up with it. For 3 MiB, 123457 bytes are read on the caller's
    // thread and the other 3022271 elsewhere.
    EXPECT_EQ(onCaller, std::min(size, startAfter)) << size;
    EXPECT_EQ(elsewhere, size - std::min(size, startAfter)) << size;
  }
}

}  // namespace
}  // namespace codecstest

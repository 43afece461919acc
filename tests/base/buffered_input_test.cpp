#include "base/buffered_input.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"

namespace {

using base::BufferedInput;
using testsupport::MemReader;
using testsupport::messageOf;

constexpr size_t kCap = 2048;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + i / 251);
  return s;
}

// Notes the size of every read asked of it; fails once `failAt` bytes are served.
class Recording : public base::Reader {
 public:
  Recording(std::string data, size_t failAt = SIZE_MAX) : data_(std::move(data)), failAt_(failAt) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    asked.push_back(n);
    if (pos_ >= failAt_) return base::Error("read src: Input/output error");
    size_t k = std::min({n, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::vector<size_t> asked;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t failAt_;
};

// Every way of taking bytes, mixed, over readers that serve them in pieces
// of every size: what comes out is the stream, in order, with nothing lost
// or doubled across refills, compaction and reads that bypass the buffer.
TEST(BufferedInputTest, MixedTakingYieldsTheStreamInOrder) {
  const std::string src = pattern(40000);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{509}, kCap - 1, kCap, size_t{5000}, SIZE_MAX}) {
    BufferedInput in(std::make_unique<MemReader>(src, chunk), kCap);
    std::string got;
    for (size_t step = 0; got.size() < src.size(); step++) {
      switch (step % 5) {
        case 0: {  // ensure and look
          size_t n = std::min<size_t>(1 + step * 37 % (kCap - BufferedInput::kRewind), src.size() - got.size());
          auto e = in.ensure(n);
          ASSERT_TRUE(e.ok() && *e) << chunk << " step " << step;
          got.append(reinterpret_cast<const char*>(in.data()), n);
          in.consume(n);
          break;
        }
        case 1: {  // copy a whole buffer or more
          std::string buf(kCap + step % 3 * 1000, '\0');
          auto k = in.read(buf.data(), buf.size());
          ASSERT_TRUE(k.ok() && *k > 0) << chunk << " step " << step;
          got.append(buf.data(), *k);
          break;
        }
        case 2: {  // copy a little
          char buf[100];
          auto k = base::readFull(in, buf, std::min(sizeof buf, src.size() - got.size()));
          ASSERT_TRUE(k.ok()) << chunk;
          got.append(buf, *k);
          break;
        }
        case 3: {  // skip, then give the last few skipped back
          size_t n = std::min<size_t>(300 + step, src.size() - got.size());
          auto s = in.skip(n);
          ASSERT_TRUE(s.ok() && *s) << chunk << " step " << step;
          ASSERT_TRUE(in.unconsume(std::min<size_t>(n, 10))) << chunk << " step " << step;
          got.append(src, got.size(), n - std::min<size_t>(n, 10));
          break;
        }
        default: {  // one byte at a time
          auto f = in.fill();
          ASSERT_TRUE(f.ok() && *f) << chunk;
          got.push_back(static_cast<char>(in.data()[0]));
          in.consume(1);
        }
      }
      ASSERT_EQ(got, src.substr(0, got.size())) << chunk << " step " << step;
    }
    auto end = in.atEnd();
    ASSERT_TRUE(end.ok() && *end) << chunk;
    char c;
    auto k = in.read(&c, 1);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, 0u) << chunk;
  }
}

// A decoder that took too much gets its bytes back even when they arrived
// before the buffer was refilled; more than that is refused, as is any
// after a read that went past the buffer.
TEST(BufferedInputTest, GivesBackOnlyBytesItStillHolds) {
  const std::string src = pattern(3 * kCap);
  BufferedInput in(std::make_unique<MemReader>(src, 1000), kCap);
  auto e = in.ensure(1000);
  ASSERT_TRUE(e.ok() && *e);
  in.consume(1000);
  e = in.ensure(kCap - BufferedInput::kRewind);  // compacts, keeping what may be given back
  ASSERT_TRUE(e.ok() && *e);
  ASSERT_TRUE(in.unconsume(BufferedInput::kRewind));
  EXPECT_EQ(std::memcmp(in.data(), src.data() + 1000 - BufferedInput::kRewind, 16), 0);
  EXPECT_FALSE(in.unconsume(1));

  BufferedInput direct(std::make_unique<MemReader>(src), kCap);
  std::string buf(kCap, '\0');
  auto k = direct.read(buf.data(), 10);
  ASSERT_TRUE(k.ok());
  direct.consume(direct.avail());  // nothing buffered: the next read bypasses the buffer
  k = direct.read(buf.data(), buf.size());
  ASSERT_TRUE(k.ok() && *k > 0);
  EXPECT_FALSE(direct.unconsume(1));
}

// Large reads with nothing buffered go to the reader below as asked, so
// bulk data is not copied twice; smaller ones fill the buffer.
TEST(BufferedInputTest, ReadsOfABufferOrMoreGoStraightThrough) {
  Recording below(pattern(10 * kCap));
  BufferedInput in(below, kCap);
  std::string buf(4 * kCap, '\0');
  auto k = in.read(buf.data(), 100);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, 100u);
  ASSERT_EQ(below.asked.size(), 1u);
  k = in.read(buf.data(), buf.size());  // the buffered rest comes first
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, kCap - 100);
  EXPECT_EQ(below.asked.size(), 1u);
  k = in.read(buf.data(), buf.size());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, buf.size());
  ASSERT_EQ(below.asked.size(), 2u);
  EXPECT_EQ(below.asked[1], buf.size());
}

// The reader's failure reaches every way in, unchanged; a stream that ends
// early is false (not an error) for ensure and skip, whatever did arrive
// staying available.
TEST(BufferedInputTest, EndsAndFailuresOfTheReaderBelow) {
  {
    BufferedInput in(std::make_unique<MemReader>("abc"), kCap);
    auto e = in.ensure(4);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(*e);
    EXPECT_EQ(in.avail(), 3u);
    auto s = in.skip(4);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(*s);
    auto end = in.atEnd();
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(*end);
  }
  const std::string want = "read src: Input/output error";
  std::string buf(2 * kCap, '\0');
  Recording failing(pattern(100), 50);
  BufferedInput in(failing, kCap);
  auto s = in.skip(50);
  ASSERT_TRUE(s.ok() && *s);
  EXPECT_EQ(messageOf(in.fill()), want);
  EXPECT_EQ(messageOf(in.ensure(1)), want);
  EXPECT_EQ(messageOf(in.skip(1)), want);
  EXPECT_EQ(messageOf(in.atEnd()), want);
  EXPECT_EQ(messageOf(in.read(buf.data(), 1)), want);
  EXPECT_EQ(messageOf(in.read(buf.data(), buf.size())), want);
}

// The reader below is the input's to destroy only when it was handed over.
TEST(BufferedInputTest, OwnsOnlyAReaderHandedToIt) {
  std::atomic<bool> ownedGone{false}, borrowedGone{false};
  MemReader borrowed("x", SIZE_MAX, &borrowedGone);
  {
    BufferedInput owning(std::make_unique<MemReader>("x", SIZE_MAX, &ownedGone));
    BufferedInput borrowing(borrowed);
  }
  EXPECT_TRUE(ownedGone);
  EXPECT_FALSE(borrowedGone);
}

}  // namespace

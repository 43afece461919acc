#include "base/buffered_input.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <span>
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

// Lends a string in views of the sizes given, in turn, each in memory of its
// own that is spoilt and freed at the next call, so that a view used after
// it shows (under ASan at once). Fails once `failAt` bytes are lent.
class Lending : public base::LendingReader {
 public:
  Lending(std::string data, std::vector<size_t> spans, size_t failAt = SIZE_MAX)
      : data_(std::move(data)), spans_(std::move(spans)), failAt_(failAt) {}

  base::Result<std::span<const uint8_t>> lend() override {
    if (at_ == len_) {
      if (auto s = next(); !s) return s.error();
    }
    std::span<const uint8_t> v(view_.get() + at_, len_ - at_);
    at_ = len_;
    return v;
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    if (at_ == len_) {
      if (auto s = next(); !s) return s.error();
    }
    size_t k = std::min(n, len_ - at_);
    std::memcpy(buf, view_.get() + at_, k);
    at_ += k;
    return k;
  }
  // The memory of the view at hand.
  const uint8_t* view() const { return view_.get(); }

 private:
  base::Status next() {
    if (view_) std::memset(view_.get(), 0xEE, len_);
    view_.reset();
    at_ = len_ = 0;
    if (pos_ >= failAt_) return base::Error("read src: Input/output error");
    len_ = std::min({spans_[turn_++ % spans_.size()], data_.size() - pos_, failAt_ - pos_});
    if (len_ == 0) return {};
    view_.reset(new uint8_t[len_]);
    std::memcpy(view_.get(), data_.data() + pos_, len_);
    pos_ += len_;
    return {};
  }

  std::string data_;
  std::vector<size_t> spans_;
  size_t failAt_;
  size_t pos_ = 0;
  size_t turn_ = 0;
  std::unique_ptr<uint8_t[]> view_;
  size_t at_ = 0;
  size_t len_ = 0;
};

// One pseudo-random run of every way of taking bytes, written down as it
// went: what each step gave, until the end or the first failure. Two inputs
// over the same stream must write the same.
std::string transcript(BufferedInput& in, unsigned seed) {
  std::string t;
  auto note = [&](const std::string& what, const auto& r) {
    t += what + " " + messageOf(r);
    if (r.ok()) t += " " + std::to_string(uint64_t(*r));
    t += "\n";
    return r.ok();
  };
  auto bytes = [&](size_t n) { t.append(reinterpret_cast<const char*>(in.data()), n).append("\n"); };
  uint32_t x = seed;
  auto rnd = [&](uint32_t m) {
    x = x * 1103515245 + 12345;
    return (x >> 8) % m;
  };
  for (int step = 0; step < 4000; step++) {
    switch (rnd(7)) {
      case 0: {  // a header: looked at, consumed, some of it given back
        size_t n = 1 + rnd(kCap - BufferedInput::kRewind);
        auto e = in.ensure(n);
        if (!note("ensure " + std::to_string(n), e)) return t;
        if (!*e) {
          bytes(in.avail());
          in.consume(in.avail());
          break;
        }
        bytes(n);
        in.consume(n);
        size_t back = rnd(std::min(n, BufferedInput::kRewind) + 1);
        t += "unconsume " + std::to_string(back) + (in.unconsume(back) ? " true\n" : " false\n");
        break;
      }
      case 1:
      case 2: {  // copied out, a little or more than a buffer
        std::string buf(rnd(2) ? 1 + rnd(100) : kCap - 1 + rnd(3 * kCap), '\0');
        auto k = base::readFull(in, buf.data(), buf.size());
        if (!note("read " + std::to_string(buf.size()), k)) return t;
        t.append(buf.data(), *k).append("\n");
        break;
      }
      case 3: {  // skipped, the last few given back
        size_t n = 1 + rnd(3 * kCap);
        auto s = in.skip(n);
        if (!note("skip " + std::to_string(n), s)) return t;
        if (!*s) break;
        size_t back = rnd(std::min(n, BufferedInput::kRewind) + 1);
        t += "unconsume " + std::to_string(back) + (in.unconsume(back) ? " true\n" : " false\n");
        break;
      }
      case 4:
      case 5: {  // a byte at a time
        auto f = in.fill();
        if (!note("fill", f)) return t;
        if (*f) {
          bytes(1);
          in.consume(1);
        }
        break;
      }
      default: {
        auto end = in.atEnd();
        if (!note("atEnd", end)) return t;
        if (*end) return t;
      }
    }
  }
  return t;
}

// Over a lending reader the input looks at lent views instead of copies;
// whatever the views' sizes, where a header straddles two of them, a give
// back reaches into the view before, the reader fails after some bytes or
// the stream ends, every step gives what the copying input gives.
TEST(BufferedInputTest, LendingGivesWhatCopyingGives) {
  const std::string src = pattern(60000);
  const std::vector<std::vector<size_t>> spanCases = {
      {1}, {3}, {kCap - 1}, {kCap}, {kCap + 1}, {BufferedInput::kRewind - 1, 1, 7}, {70000}, {1, kCap + 1, 3, 5000}};
  for (const auto& spans : spanCases) {
    for (size_t failAt : {SIZE_MAX, size_t{0}, size_t{1}, kCap - 1, kCap + 1, size_t{12345}}) {
      for (unsigned seed = 1; seed <= 6; seed++) {
        Recording copied(src, failAt);
        BufferedInput copying(copied, kCap);
        Lending lent(src, spans, failAt);
        BufferedInput lending(lent, kCap);
        const std::string want = transcript(copying, seed);
        ASSERT_EQ(transcript(lending, seed), want) << "spans " << spans[0] << ".. fail at " << failAt << " seed " << seed;
      }
    }
  }
}

// Looked-at bytes are the lender's own, except those joined for ensure();
// past the joined ones the input is back in the lender's view, at the right
// place.
TEST(BufferedInputTest, LooksAtTheLentBytesInPlace) {
  const std::string src = pattern(3 * 10000);
  Lending lent(src, {10000});
  BufferedInput in(lent, kCap);
  auto f = in.fill();
  ASSERT_TRUE(f.ok() && *f);
  EXPECT_EQ(in.data(), lent.view());
  EXPECT_EQ(in.avail(), 10000u);
  ASSERT_TRUE(*in.skip(9990));
  auto e = in.ensure(30);  // ten bytes of this view, twenty of the next
  ASSERT_TRUE(e.ok() && *e);
  EXPECT_TRUE(in.data() < lent.view() || in.data() >= lent.view() + 10000);
  EXPECT_EQ(std::memcmp(in.data(), src.data() + 9990, 30), 0);
  in.consume(30);
  f = in.fill();
  ASSERT_TRUE(f.ok() && *f);
  EXPECT_EQ(in.data(), lent.view() + 20);
  EXPECT_EQ(in.avail(), 10000u - 20);
  // A give back across the views joins them in the buffer once.
  ASSERT_TRUE(in.unconsume(25));
  EXPECT_EQ(std::memcmp(in.data(), src.data() + 9995, in.avail() < 100 ? in.avail() : 100), 0);
  std::string rest(src.size(), '\0');
  auto k = base::readFull(in, rest.data(), rest.size());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(rest.substr(0, *k), src.substr(9995));
}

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

// Behaviour every compression layer shares: round trips in any read size,
// and empty, truncated or damaged input always ending in an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/buffered_input.h"
#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/xz_threads.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;
using ::testing::HasSubstr;

// Picks the assertions of WhatFollowsTheStream. With kNextStream a second stream's content is
// appended to the first's and junk fails; with kIgnored both inputs decode to the first stream
// alone; with kRefused both fail.
enum class After { kNextStream, kIgnored, kRefused };

// One row of kLayers and the parameter of each LayerTest. Expected messages are built from name,
// never from label, so rows that report under the same prefix can share a name.
struct Layer {
  const char* name;  // the prefix of the layer's messages
  Opener open;
  std::string (*make)(const std::string&);
  After after;  // what a second stream or other bytes after the first one mean
  // Whether the format checks its content (raw DEFLATE and brotli carry no
  // checksum: there only damage to the structure is found).
  bool checked;
  const char* label = nullptr;  // the test's name, when not the layer's
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// Layer would be shown as raw bytes.
void PrintTo(const Layer& l, std::ostream* os) { *os << l.name; }

// A pointer to function carries no default arguments, so these wrappers fix the options and leave
// the one-parameter shape that Layer::make needs.
std::string gzip6(const std::string& d) { return gzipOf(d); }
std::string flate6(const std::string& d) { return deflateRawOf(d); }
std::string xz64(const std::string& d) { return xzOf(d); }
std::string zstdSum(const std::string& d) { return zstdOf(d); }
std::string zstdUnsized(const std::string& d) { return zstdOf(d, true, false); }
std::string lz4Both(const std::string& d) { return lz4FrameOf(d, true, true); }
std::string snappy64k(const std::string& d) { return snappyFrameOf(d); }
// Inside this unnamed namespace the name hides the xzBlocks of fixtures.h, which has the same
// parameter but returns block positions. Blocks of 32768 bytes cut the 300000 bytes of the
// round-trip test into ten, the last one short.
std::string xzBlocks(const std::string& d) { return xzBlocksOf(d, 32768); }
// Binds the second argument to 4, since an Opener takes the inner reader alone.
base::Result<std::unique_ptr<base::Reader>> xzOnThreads(std::unique_ptr<base::Reader> inner) {
  return c::detail::openXzThreads(std::move(inner), 4);
}

// Rows that repeat a name need a label, because the suite's test names come from here and must be
// unique.
const Layer kLayers[] = {
    {"gzip", c::openGzip, gzip6, After::kNextStream, true},
    {"flate", c::openDeflateRaw, flate6, After::kIgnored, false},
    {"bzip2", c::openBzip2, bzip2Of, After::kNextStream, true},
    {"xz", c::openXz, xz64, After::kNextStream, true},
    {"xz", xzOnThreads, xzBlocks, After::kNextStream, true, "xz_threads"},
    {"zstd", c::openZstd, zstdSum, After::kNextStream, true},
    {"zstd", c::openZstd, zstdUnsized, After::kNextStream, true, "zstd_unsized"},
    {"lz4", c::openLz4, lz4Both, After::kNextStream, true},
    {"snappy", c::openSnappy, snappy64k, After::kNextStream, true},
    {"brotli", c::openBrotli, brotliOf, After::kRefused, false},
};

class LayerTest : public ::testing::TestWithParam<Layer> {};

TEST_P(LayerTest, RoundTripsWhateverTheReadSizes) {
  const Layer& l = GetParam();
  const std::string data = sample(300000);
  const std::string packed = l.make(data);
  struct Sizes {
    // buf is the size of the reads made on the layer, chunk the piece size of the packed input.
    // The cases run from one byte out at a time, through one byte in at a time, to a buffer larger
    // than the whole content.
    size_t buf, chunk;
  } cases[] = {{1, SIZE_MAX}, {7, 13}, {65536, 1}, {(1 << 20) + 3, SIZE_MAX}};
  for (auto s : cases) {
    auto out = decode(l.open, packed, s.buf, s.chunk);
    ASSERT_TRUE(out.ok()) << l.name << " buf " << s.buf << ": " << out.error().message();
    EXPECT_TRUE(*out == data) << l.name << " buf " << s.buf << " chunk " << s.chunk
                              << ": got " << out->size() << " bytes";
  }
}

// The layers that decode ahead lend what they decoded in place: lent views
// and copies, mixed, and a BufferedInput's looks and reads over the layer,
// give the stream, or the failure decoding by copies meets.
TEST_P(LayerTest, LentInPlaceAsCopied) {
  const Layer& l = GetParam();
  const std::string label = l.label ? l.label : l.name;
  // A layer that starts or stops implementing LendingReader must be changed here too: the cast
  // below is checked against this in both directions.
  const bool lends = label != "flate" && label != "lz4" && label != "snappy";
  // Past the first block, which a decoder ahead reads on the caller's thread.
  const std::string data = sample(3u << 20, 21);
  std::string damaged = l.make(data);
  // XOR with a nonzero value is sure to change the byte. Layers without a checksum may still
  // decode this to other content, which is fine here: only agreement with the copying path is
  // asserted.
  damaged[damaged.size() * 2 / 3] ^= 0x5a;
  for (const std::string& packed : {l.make(data), damaged}) {
    auto copied = decode(l.open, packed);
    // Holds either the content or the error message, so one comparison covers both outcomes. Bytes
    // given before a failure are not compared.
    const std::string want = copied.ok() ? *copied : copied.error().message();

    auto r = l.open(mem(packed, 100000));
    ASSERT_TRUE(r.ok()) << label;
    auto* lender = dynamic_cast<base::LendingReader*>(r->get());
    ASSERT_EQ(lender != nullptr, lends) << label;
    std::string got;
    if (lender != nullptr) {
      char buf[1000];
      // Turns 0 and 1 lend, turn 2 copies, and so on, so each way of reading has to continue where
      // the other stopped. An empty view or a read of 0 is the end; an error replaces what was
      // gathered.
      for (int turn = 0;; turn++) {
        if (turn % 3 == 2) {
          auto k = lender->read(buf, sizeof buf);
          if (!k) {
            got = k.error().message();
            break;
          }
          if (*k == 0) break;
          got.append(buf, *k);
          continue;
        }
        auto v = lender->lend();
        if (!v) {
          got = v.error().message();
          break;
        }
        if (v->empty()) break;
        got.append(reinterpret_cast<const char*>(v->data()), v->size());
      }
      EXPECT_TRUE(got == want) << label << ": got " << got.size() << " bytes, want " << want.size();
    }

    // The first reader has been drained by now if it lends, so the buffered pass opens the stream
    // afresh.
    auto again = l.open(mem(packed, 100000));
    ASSERT_TRUE(again.ok()) << label;
    base::BufferedInput in(**again, 4096);
    got.clear();
    for (int turn = 0;; turn++) {
      if (turn % 2 == 0) {
        // Even turns ask for 1, 3, 5 and so on, at most 2999 bytes, which stays below the 4096
        // given to the BufferedInput.
        auto e = in.ensure(1 + turn % 3000);
        if (!e) {
          got = e.error().message();
          break;
        }
        size_t k = std::min<size_t>(in.avail(), 1 + turn % 3000);
        got.append(reinterpret_cast<const char*>(in.data()), k);
        in.consume(k);
        // Tested only after the bytes are taken: when fewer remain than were asked for, that tail
        // still belongs to the content. If 5 are wanted and 3 are left, the 3 are appended and
        // then the loop ends.
        if (!*e) break;
      } else {
        // Turns 5, 15, 25 and so on read 70000 bytes, far more than 4096; the other odd turns read
        // 512.
        std::string buf(turn % 5 == 0 ? 70000 : 512, '\0');
        auto k = in.read(buf.data(), buf.size());
        if (!k) {
          got = k.error().message();
          break;
        }
        if (*k == 0) break;
        got.append(buf.data(), *k);
      }
    }
    EXPECT_TRUE(got == want) << label << ": got " << got.size() << " bytes, want " << want.size();
  }
}

// Packed empty content is still a complete stream, unlike the input of no bytes in
// EmptyInputFails.
TEST_P(LayerTest, RoundTripsEmptyContent) {
  const Layer& l = GetParam();
  auto out = decode(l.open, l.make(""));
  ASSERT_TRUE(out.ok()) << l.name << ": " << out.error().message();
  EXPECT_EQ(*out, "");
}

TEST_P(LayerTest, EmptyInputFails) {
  const Layer& l = GetParam();
  auto out = decode(l.open, "");
  ASSERT_FALSE(out.ok()) << l.name;
  EXPECT_EQ(out.error().message(), std::string(l.name) + ": unexpected EOF");
}

TEST_P(LayerTest, TruncatedStreamFails) {
  const Layer& l = GetParam();
  const std::string packed = l.make(sample(200000, 7));
  // Cuts range from the first byte of the header to one byte short of the end, where a missing
  // trailer must not pass for a clean end. The set drops cuts that coincide.
  for (size_t cut : std::set<size_t>{1, 5, packed.size() / 3, packed.size() / 2, packed.size() - 1}) {
    auto out = decode(l.open, packed.substr(0, cut));
    ASSERT_FALSE(out.ok()) << l.name << " cut at " << cut << " of " << packed.size();
    EXPECT_EQ(out.error().message(), std::string(l.name) + ": unexpected EOF")
        << "cut at " << cut << " of " << packed.size();
  }
}

TEST_P(LayerTest, DamagedStreamFails) {
  const Layer& l = GetParam();
  if (!l.checked) GTEST_SKIP() << l.name << " has no checksum to catch a changed byte";
  const std::string data = sample(200000, 3);
  const std::string packed = l.make(data);
  for (size_t at : {packed.size() / 2, packed.size() * 3 / 4}) {
    std::string bad = packed;
    bad[at] = char(bad[at] ^ 0x5a);
    auto out = decode(l.open, bad);
    ASSERT_FALSE(out.ok()) << l.name << " damaged at " << at << " of " << packed.size();
    // Only the prefix is checked, as the place of the damage decides which fault a format reports.
    EXPECT_THAT(out.error().message(), HasSubstr(std::string(l.name) + ": "));
  }
}

TEST_P(LayerTest, WhatFollowsTheStream) {
  const Layer& l = GetParam();
  const std::string a = sample(70000, 11), b = sample(90000, 12);
  auto two = decode(l.open, l.make(a) + l.make(b));
  auto junk = decode(l.open, l.make(a) + "junk after the stream");
  switch (l.after) {
    case After::kNextStream:
      ASSERT_TRUE(two.ok()) << l.name << ": " << two.error().message();
      EXPECT_TRUE(*two == a + b) << l.name << ": got " << two->size() << " bytes";
      ASSERT_FALSE(junk.ok()) << l.name;
      EXPECT_THAT(junk.error().message(), HasSubstr(std::string(l.name) + ": "));
      break;
    case After::kIgnored:
      ASSERT_TRUE(two.ok()) << l.name << ": " << two.error().message();
      EXPECT_TRUE(*two == a) << l.name << ": got " << two->size() << " bytes";
      ASSERT_TRUE(junk.ok()) << l.name << ": " << junk.error().message();
      EXPECT_TRUE(*junk == a);
      break;
    case After::kRefused:
      EXPECT_FALSE(two.ok()) << l.name;
      ASSERT_FALSE(junk.ok()) << l.name;
      EXPECT_EQ(junk.error().message(), std::string(l.name) + ": trailing data after stream");
      break;
  }
}

TEST_P(LayerTest, InnerReadErrorPassesThrough) {
  // Fails on the first read, so no layer gets any input to judge and its own messages have no
  // cause to appear.
  class Failing : public base::Reader {
   public:
    base::Result<size_t> read(char*, size_t) override { return base::Error("read /x: input/output error"); }
  };
  const Layer& l = GetParam();
  auto r = l.open(std::make_unique<Failing>());
  // A layer may read its header while opening or wait for the first read, so the error is taken
  // from whichever step fails. If neither does, "no error" makes the comparison below fail.
  base::Error e = r.ok() ? [&] {
    char buf[16];
    auto n = (*r)->read(buf, sizeof buf);
    return n.ok() ? base::Error("no error") : n.error();
  }()
                         : r.error();
  EXPECT_EQ(e.message(), "read /x: input/output error") << l.name;
}

// Names each test by its label, or by its name when label is null, as in
// Codecs/LayerTest.EmptyInputFails/xz_threads. GoogleTest accepts only letters, digits and
// underscores here.
INSTANTIATE_TEST_SUITE_P(Codecs, LayerTest, ::testing::ValuesIn(kLayers),
                         [](const auto& info) { return std::string(info.param.label ? info.param.label : info.param.name); });

}  // namespace
}  // namespace codecstest

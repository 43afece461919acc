#include <gtest/gtest.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

// A frame with the given window log, a four-byte content size and one raw
// block, without checksum.
std::string frameWithWindowLog(int windowLog, const std::string& content) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += char(0x80);                      // four-byte content size, not single-segment
  f += char((windowLog - 10) << 3);     // exponent, no mantissa
  for (int i = 0; i < 4; i++) f += char(content.size() >> (8 * i));
  uint32_t block = 1 | uint32_t(content.size()) << 3;  // last, raw
  for (int i = 0; i < 3; i++) f += char(block >> (8 * i));
  return f + content;
}

std::string skippable(const std::string& payload) {
  std::string f("\x53\x2a\x4d\x18", 4);
  for (int i = 0; i < 4; i++) f += char(payload.size() >> (8 * i));
  return f + payload;
}

// A single-segment frame: its window is its (eight-byte) content size.
std::string singleSegmentFrame(uint64_t contentSize, const std::string& content) {
  std::string f("\x28\xb5\x2f\xfd\xe0", 5);
  for (int i = 0; i < 8; i++) f += char(contentSize >> (8 * i));
  uint32_t block = 1 | uint32_t(content.size()) << 3;
  for (int i = 0; i < 3; i++) f += char(block >> (8 * i));
  return f + content;
}

TEST(Zstd, WindowUpTo512MiBOnly) {
  // Whole frames in one buffer and frames fed byte by byte take different
  // paths through libzstd; the limit must hold on both.
  for (size_t chunk : {SIZE_MAX, size_t{1}}) {
    for (const std::string& good : {frameWithWindowLog(29, "hello"), singleSegmentFrame(5, "hello")}) {
      auto ok = decode(c::openZstd, good, 65536, chunk);
      ASSERT_TRUE(ok.ok()) << ok.error().message();
      EXPECT_EQ(*ok, "hello");
    }
    for (const std::string& big : {frameWithWindowLog(30, "hello"), frameWithWindowLog(31, "hello"),
                                   zstdOf("a") + frameWithWindowLog(30, "hello"),
                                   singleSegmentFrame((1u << 29) + 1, "hello")}) {
      auto r = decode(c::openZstd, big, 65536, chunk);
      ASSERT_FALSE(r.ok()) << chunk;
      EXPECT_EQ(r.error().message(), "zstd: frame window is larger than 512 MiB") << chunk;
    }
  }
}

TEST(Zstd, FrameMustHoldItsDeclaredSize) {
  // libzstd checks the declared size only when the frame is decoded in one
  // go; reads smaller than the frame must meet the same check.
  for (size_t out : {size_t{1}, size_t{4}, size_t{65536}}) {
    for (const std::string& shortOfIt : {singleSegmentFrame(93, ""), singleSegmentFrame(6, "hello"),
                                         frameWithWindowLog(20, "hello").replace(6, 1, "\x09"),
                                         zstdOf("a") + singleSegmentFrame(93, "")}) {
      auto r = decode(c::openZstd, shortOfIt, out);
      ASSERT_FALSE(r.ok()) << out;
      EXPECT_EQ(r.error().message(), "zstd: data is corrupt") << out;
    }
    EXPECT_FALSE(decode(c::openZstd, singleSegmentFrame(4, "hello"), out).ok()) << out;
    auto ok = decode(c::openZstd, singleSegmentFrame(5, "hello") + skippable("x") + singleSegmentFrame(0, ""), out);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(*ok, "hello");
    // A legacy (v0.7) frame, which libzstd decodes, is left to it: this one
    // declares 80 bytes and holds one empty last block.
    auto legacy = decode(c::openZstd, std::string("\x27\xb5\x2f\xfd\x24\x50\x00\x00\x00", 9), out);
    ASSERT_TRUE(legacy.ok()) << legacy.error().message();
    EXPECT_EQ(*legacy, "");
  }
}

TEST(Zstd, ChecksumIsVerifiedWhenPresent) {
  const std::string data = sample(100000, 70);
  for (bool sum : {false, true}) {
    auto out = decode(c::openZstd, zstdOf(data, sum));
    ASSERT_TRUE(out.ok()) << sum << ": " << out.error().message();
    EXPECT_TRUE(*out == data);
  }
  std::string bad = zstdOf(data, true);
  bad.back() = char(bad.back() ^ 1);
  auto r = decode(c::openZstd, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zstd: checksum mismatch");
}

TEST(Zstd, SkippableFramesAnywhereAreIgnored) {
  const std::string a = sample(5000, 71), b = sample(7000, 72);
  auto out = decode(c::openZstd, skippable("meta") + zstdOf(a) + skippable("") + zstdOf(b, false) +
                                     skippable(std::string(300000, 's')));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

// Past its first mebibyte a stream is decoded on the read-ahead thread.
TEST(Zstd, LongStreamsThroughTheReadAheadThread) {
  const std::string data = sample(5 << 20, 75);
  const std::string packed = zstdOf(data);
  for (size_t buf : {size_t{7}, size_t{3} << 20}) {
    auto out = decode(c::openZstd, packed, buf);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(*out == data) << buf;
  }
  std::string bad = packed;
  bad.back() = char(bad.back() ^ 1);
  auto r = decode(c::openZstd, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zstd: checksum mismatch");

  std::atomic<bool> destroyed{false};
  {
    auto early = c::openZstd(std::make_unique<MemReader>(packed, 4096, &destroyed));
    ASSERT_TRUE(early.ok());
    std::string got(2 << 20, '\0');
    auto n = base::readFull(**early, got.data(), got.size());
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(got == data.substr(0, got.size()));
  }
  EXPECT_TRUE(destroyed);
}

TEST(Zstd, ReadsWhatTheZstdToolWritesConcatenated) {
  const std::string a = sample(500000, 73), b = sample(100, 74);
  auto one = runTool("/usr/bin/zstd", {"-c", "-q", "-19"}, a);
  auto two = runTool("/usr/bin/zstd", {"-c", "-q", "--no-check"}, b);
  if (!one || !two) GTEST_SKIP() << "zstd tool not available";
  auto out = decode(c::openZstd, *one + *two, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

}  // namespace
}  // namespace codecstest

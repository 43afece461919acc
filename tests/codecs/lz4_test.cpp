/*
 * Checks the lz4 decoder on current frames, legacy frames and skippable frames, alone and mixed.
 * The inputs are built in memory, then joined, cut short or changed at a known byte, and decoded
 * through openLz4. Good input must give back the exact content, and bad input an exact message,
 * which separates input that ends too early from input that is wrong. The last test decodes the
 * output of the lz4 tool and is skipped when that cannot be run.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

// Builds a skippable frame: a magic number, a payload size and the payload, with both numbers
// little-endian. low picks one of the 16 magic numbers and must stay within 0 to 15, or it would
// alter the upper half of the byte.
std::string skippable(uint8_t low, const std::string& payload) {
  std::string f{char(0x50 | low), '\x2a', '\x4d', '\x18'};
  // Writes the low byte first: 200000 is 0x30D40 and becomes 40 0D 03 00.
  for (int i = 0; i < 4; i++) f += char(payload.size() >> (8 * i));
  return f + payload;
}

TEST(Lz4, BlockAndContentChecksumsAreVerified) {
  const std::string data = sample(200000, 80);
  for (bool block : {false, true}) {
    for (bool content : {false, true}) {
      auto out = decode(c::openLz4, lz4FrameOf(data, block, content), 5000);
      ASSERT_TRUE(out.ok()) << block << content << ": " << out.error().message();
      EXPECT_TRUE(*out == data);
    }
  }
  // The content checksum ends the frame, so changing the last byte damages the checksum and leaves
  // the data intact.
  std::string badContent = lz4FrameOf(data, false, true);
  badContent.back() = char(badContent.back() ^ 1);
  // Header of 7 bytes, then the first block's size, data and checksum.
  std::string badBlock = lz4FrameOf(data, true, false);
  // The size is little-endian, and its top bit marks a block stored uncompressed, so the mask
  // removes it. Bytes 00 00 01 80 give 65536, which puts the checksum at 11 + 65536 = 65547. The
  // uint8_t casts keep bytes above 0x7f from being sign-extended.
  size_t size = (uint8_t(badBlock[7]) | uint8_t(badBlock[8]) << 8 | uint8_t(badBlock[9]) << 16 |
                 uint32_t(uint8_t(badBlock[10])) << 24) & 0x7fffffff;
  badBlock[11 + size] = char(badBlock[11 + size] ^ 1);
  for (const auto& bad : {badContent, badBlock}) {
    auto r = decode(c::openLz4, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "lz4: checksum mismatch");
  }
}

TEST(Lz4, FramesFollowOneAnotherWithSkippableFramesAnywhere) {
  const std::string a = sample(30000, 81), b = sample(100, 82), l = sample(9000, 86), d = sample(70000, 87);
  // A legacy frame has no end mark, so the magic number after it stands where a block size could.
  // The empty frame adds nothing to the expected output.
  const std::string input = skippable(0, "x") + skippable(0xf, std::string(200000, 'p')) + lz4FrameOf(a) +
                            skippable(1, "after") + lz4FrameOf(b, true, false) + lz4LegacyOf(l) +
                            skippable(2, "") + lz4FrameOf("") + lz4FrameOf(d) + skippable(3, "end");
  // With a chunk of 3, even a four-byte magic number arrives in pieces.
  struct Sizes {
    size_t buf, chunk;
  } sizes[] = {{64 * 1024, SIZE_MAX}, {1, 7}, {4093, 3}};
  for (auto z : sizes) {
    auto out = decode(c::openLz4, input, z.buf, z.chunk);
    ASSERT_TRUE(out.ok()) << z.buf << ": " << out.error().message();
    EXPECT_TRUE(*out == a + b + l + d) << z.buf << ": got " << out->size() << " bytes";
  }
}

// Input that stops inside a magic number or a frame is an unexpected EOF, while four whole bytes
// that match no magic number are an invalid header. Skippable frames alone count as EOF because no
// content frame ever came.
TEST(Lz4, WhatMayStandBetweenAndAfterFrames) {
  const std::string a = sample(30000, 88);
  const std::string frame = lz4FrameOf(a);
  struct Case {
    const char* what;
    std::string input;
    const char* message;  // null: decodes to a
  } cases[] = {
      {"nothing but skippable frames", skippable(0, "x") + skippable(5, ""), "lz4: unexpected EOF"},
      {"a cut skippable frame first", skippable(2, std::string(100, 'p')).substr(0, 50), "lz4: unexpected EOF"},
      {"no frame at all", std::string("\x00\x00\x00\x00rest", 8), "lz4: invalid header"},
      {"other bytes after a frame", frame + "junk", "lz4: invalid header"},
      {"zeros after a frame", frame + std::string(8, '\0'), "lz4: invalid header"},
      {"a cut magic after a frame", frame + "\x04\x22", "lz4: unexpected EOF"},
      {"a cut skippable frame after a frame", frame + skippable(0, "abcdef").substr(0, 10), "lz4: unexpected EOF"},
      {"a cut second frame", frame + frame.substr(0, frame.size() / 2), "lz4: unexpected EOF"},
      {"a skippable frame last", frame + skippable(9, "tail"), nullptr},
  };
  for (const auto& k : cases) {
    auto r = decode(c::openLz4, k.input);
    if (k.message == nullptr) {
      ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().message();
      EXPECT_TRUE(*r == a) << k.what;
      // The checks below need a failed result.
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Lz4, LegacyFormat) {
  // Two 8 MiB blocks and a short one.
  std::string data = sample(1 << 20, 83);
  while (data.size() < (16u << 20) + 1000) data += data.substr(0, 1 << 20);
  // The loop overshoots to 17 MiB, and this trims it.
  data.resize((16u << 20) + 1000);
  const std::string legacy = lz4LegacyOf(data);
  // Reads of 7 MiB end at other places than the 8 MiB blocks do.
  auto out = decode(c::openLz4, legacy, 7 << 20);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == data);

  const std::string small = sample(5000, 84);
  auto followed = decode(c::openLz4, lz4LegacyOf(small) + lz4LegacyOf("second frame"));
  ASSERT_TRUE(followed.ok()) << followed.error().message();
  EXPECT_TRUE(*followed == small + "second frame");

  std::string badSize = lz4LegacyOf(small);
  // The magic number fills bytes 0 to 3 and the size bytes 4 to 7, so this sets the size's top
  // byte and makes it at least 0x7f000000.
  badSize[7] = 0x7f;  // a block size beyond any 8 MiB block
  std::string badData = lz4LegacyOf(small);
  // The upper four bits of a token hold the literal length, and 15 means that the following bytes
  // add to it.
  badData[8] = char(0xf0);  // the first token now copies far more than there is
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"cut in block", legacy.substr(0, 100000), "lz4: unexpected EOF"},
      {"cut in size", lz4LegacyOf(small).substr(0, 6), "lz4: unexpected EOF"},
      {"size", badSize, "lz4: invalid block size"},
      {"data", badData, "lz4: data is corrupt"},
  };
  for (const auto& k : cases) {
    auto r = decode(c::openLz4, k.input);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Lz4, ReadsWhatTheLz4ToolWrites) {
  const std::string data = sample(600000, 85);
  // -BX adds block checksums, and -l below selects the legacy format.
  auto frame = runTool("/usr/bin/lz4", {"-c", "-q", "-BX", "--content-size"}, data);
  auto legacy = runTool("/usr/bin/lz4", {"-c", "-q", "-l"}, data);
  if (!frame || !legacy) GTEST_SKIP() << "lz4 tool not available";
  for (const auto& packed : {*frame, *legacy}) {
    auto out = decode(c::openLz4, packed, 12345);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(*out == data);
  }
}

}  // namespace
}  // namespace codecstest

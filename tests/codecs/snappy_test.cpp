/*
 * Feeds hand-built framed snappy streams to openSnappy and compares either the joined output or
 * the exact error text. The fixture helpers supply chunks, frames and masked checksums, so a case
 * can break one rule while the rest of its stream stays valid. The CRC-32C used by the chunks is
 * also checked by itself, and a stream from another implementation is read when that tool works.
 */
#include <gtest/gtest.h>

#include <random>

#include <snappy.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/crc32c.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

const std::string kId = snappyChunk(0xff, "sNaPpY");

TEST(Snappy, PaddingAndReservedSkippableChunksAreSkipped) {
  // 70000 bytes exceed the 65536 that one chunk may hold, so this sample needs more than one data
  // chunk.
  const std::string a = sample(70000, 90), b = "tail";
  // The substr call drops the frame's own identifier, which puts the padding between the
  // identifier and the first data chunk. The closing kId shows that a repeated identifier is
  // accepted and adds no output.
  const std::string input = kId + snappyChunk(0xfe, std::string(10, '\0')) +
                            snappyFrameOf(a).substr(kId.size()) +
                            snappyChunk(0x80, "skip me") + snappyChunk(0xfd, std::string(300000, 'z')) +
                            snappyChunk(0x01, snappyMaskedCrc(b) + b) + kId;
  // Reads of 3 bytes make the decoder keep its place inside a block across many calls.
  auto out = decode(c::openSnappy, input, 3);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

TEST(Snappy, RefusedChunks) {
  const std::string good = snappyFrameOf("some data to compress, some data to compress");
  std::string badCompressedCrc = good;
  // The offset passes the identifier and the next chunk's 4-byte header (type and 24-bit length),
  // landing on the first checksum byte. The compressed data stays intact, so only the checksum
  // comparison can fail.
  badCompressedCrc[kId.size() + 4] = char(badCompressedCrc[kId.size() + 4] ^ 1);
  const std::string plain = "raw";
  std::string tooLong(65537, 'x');
  std::string bomb;  // a block whose header claims more than 64 KiB

  {
    std::string big(70000, 'b');
    std::string comp;
    // The repeated byte compresses to far less than 64 KiB, so the chunk length is acceptable and
    // only the length of 70000 in the snappy preamble breaks the limit.
    snappy::Compress(big.data(), big.size(), &comp);
    bomb = kId + snappyChunk(0x00, snappyMaskedCrc(big) + comp);
  }
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"reserved 0x02", kId + snappyChunk(0x02, "x"), "snappy: reserved unskippable chunk type 0x02"},
      {"reserved 0x7f", kId + snappyChunk(0x7f, ""), "snappy: reserved unskippable chunk type 0x7f"},
      {"compressed crc", badCompressedCrc, "snappy: checksum mismatch"},
      {"uncompressed crc", kId + snappyChunk(0x01, snappyMaskedCrc("RAW") + plain), "snappy: checksum mismatch"},
      {"no identifier", snappyChunk(0x01, snappyMaskedCrc(plain) + plain), "snappy: missing stream identifier"},
      {"bad identifier", snappyChunk(0xff, "sNaPpX"), "snappy: invalid stream identifier"},
      {"identifier length", snappyChunk(0xff, "sNaPpYY"), "snappy: invalid stream identifier"},
      {"uncompressed too long", kId + snappyChunk(0x01, snappyMaskedCrc(tooLong) + tooLong),
       "snappy: invalid chunk length"},
      {"compressed too long", bomb, "snappy: data is corrupt"},
      {"cut skippable", kId + snappyChunk(0x90, std::string(100, 's')).substr(0, 50), "snappy: unexpected EOF"},
  };
  // In the cut case substr applies to the skippable chunk alone: 50 bytes are its 4-byte header
  // and 46 of the 100 announced, so skipping must notice the missing rest.
  for (const auto& k : cases) {
    auto r = decode(c::openSnappy, k.input);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Snappy, Crc32cFormsAgree) {
  std::mt19937 rng(5);
  std::string data(100000, '\0');
  for (auto& ch : data) ch = char(rng());
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // The published check value of "123456789".
  EXPECT_EQ(c::detail::crc32c(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xE3069283u);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{65}, data.size()}) {
    // Offset 3 gives an unaligned start. The length expression stops at zero instead of wrapping:
    // n = 7 leaves 4 bytes, while n = 1 leaves 0.
    for (size_t off : {size_t{0}, size_t{3}}) {
      EXPECT_EQ(c::detail::crc32c(p + off, n - (n > off ? off : n)),
                c::detail::crc32cPortable(p + off, n - (n > off ? off : n)));
    }
  }
}

TEST(Snappy, ReadsWhatPythonSnappyWrites) {
  const std::string data = sample(250000, 91);
  auto packed = runTool("/usr/bin/python3", {"-m", "snappy", "-c"}, data);
  // Debian 12's python3-snappy fails in its CRC-32C on Python 3.11.
  if (!packed) GTEST_SKIP() << "python3 -m snappy cannot write the framing format here";
  auto out = decode(c::openSnappy, *packed, 777);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == data);
}

}  // namespace
}  // namespace codecstest

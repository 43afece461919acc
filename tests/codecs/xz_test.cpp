#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

uint32_t le32(const std::string& s, size_t at) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char(v >> (8 * i));
}

// Rewrites the LZMA2 dictionary property of the first block header and its
// CRC: the decoder decides on the header alone.
std::string withDictProperty(std::string xz, uint8_t prop) {
  size_t h = LZMA_STREAM_HEADER_SIZE;
  size_t hsize = (size_t(uint8_t(xz[h])) + 1) * 4;
  uint8_t flags = uint8_t(xz[h + 1]);
  size_t pos = h + 2;
  auto skipVli = [&] {
    while (uint8_t(xz[pos++]) & 0x80) {
    }
  };
  if (flags & 0x40) skipVli();
  if (flags & 0x80) skipVli();
  EXPECT_EQ(uint8_t(xz[pos]), 0x21);  // LZMA2
  EXPECT_EQ(uint8_t(xz[pos + 1]), 1);  // one property byte
  xz[pos + 2] = char(prop);
  putLe32(xz, h + hsize - 4, lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data()) + h, hsize - 4, 0));
  return xz;
}

TEST(Xz, EachIntegrityCheckIsVerified) {
  const std::string data = sample(100000, 60);
  struct Case {
    lzma_check check;
    size_t size;
  } cases[] = {{LZMA_CHECK_NONE, 0}, {LZMA_CHECK_CRC32, 4}, {LZMA_CHECK_CRC64, 8}, {LZMA_CHECK_SHA256, 32}};
  for (const auto& k : cases) {
    const std::string packed = xzOf(data, k.check);
    auto out = decode(c::openXz, packed);
    ASSERT_TRUE(out.ok()) << k.check << ": " << out.error().message();
    EXPECT_TRUE(*out == data);
    if (k.size == 0) continue;
    // The check ends where the index begins.
    lzma_stream_flags footer;
    ASSERT_EQ(lzma_stream_footer_decode(
                  &footer, reinterpret_cast<const uint8_t*>(packed.data()) + packed.size() - 12),
              LZMA_OK);
    size_t index = packed.size() - 12 - footer.backward_size;
    std::string bad = packed;
    bad[index - k.size] = char(bad[index - k.size] ^ 1);
    auto r = decode(c::openXz, bad);
    ASSERT_FALSE(r.ok()) << k.check;
    EXPECT_EQ(r.error().message(), "xz: data is corrupt") << k.check;
  }
}

TEST(Xz, HeaderIsCheckedAtOpen) {
  const std::string packed = xzOf("hello");
  std::string otherCheck = packed;
  otherCheck[7] = 0x02;  // a check id no decoder knows
  putLe32(otherCheck, 8, lzma_crc32(reinterpret_cast<const uint8_t*>(otherCheck.data()) + 6, 2, 0));
  std::string badCrc = packed;
  badCrc[8] = char(badCrc[8] ^ 1);
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"empty", "", "xz: unexpected EOF"},
      {"cut", packed.substr(0, 9), "xz: unexpected EOF"},
      {"not xz", "definitely not xz data", "xz: invalid header"},
      {"header crc", badCrc, "xz: invalid header"},
      {"unknown check", otherCheck, "xz: unsupported integrity check"},
  };
  for (const auto& k : cases) {
    auto r = c::openXz(mem(k.input));
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Xz, DictionaryUpTo64MiBOnly) {
  const std::string data = sample(20000, 61);
  const std::string packed = xzOf(data);
  ASSERT_EQ(le32(packed, 0), 0x587A37FDu);
  auto at64 = decode(c::openXz, withDictProperty(packed, 28));  // 2 << 25 = 64 MiB
  ASSERT_TRUE(at64.ok()) << at64.error().message();
  EXPECT_TRUE(*at64 == data);
  for (uint8_t prop : {29, 40}) {  // 96 MiB, 4 GiB - 1
    auto over = decode(c::openXz, withDictProperty(packed, prop));
    ASSERT_FALSE(over.ok()) << int(prop);
    EXPECT_EQ(over.error().message(), "xz: dictionary is larger than 64 MiB") << int(prop);
  }
}

TEST(Xz, ReadsWhatTheXzToolWritesWithFiltersAndConcatenated) {
  const std::string a = sample(300000, 62), b = sample(4000, 63), c2 = sample(50000, 64);
  auto one = runTool("/usr/bin/xz", {"-c", "--check=sha256"}, a);
  auto two = runTool("/usr/bin/xz", {"-c", "--check=crc32", "-0"}, b);
  auto three = runTool("/usr/bin/xz", {"-c", "--x86", "--delta=dist=4", "--lzma2=preset=1"}, c2);
  if (!one || !two || !three) GTEST_SKIP() << "xz tool not available";
  // Stream padding between streams is allowed in multiples of four bytes.
  auto out = decode(c::openXz, *one + std::string(8, '\0') + *two + *three, 999);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b + c2);
}

}  // namespace
}  // namespace codecstest

#include <gtest/gtest.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

TEST(Bzip2, RefusedAndDamagedHeadersAndChecksums) {
  const std::string packed = bzip2Of(sample(150000, 50));
  auto patched = [&](size_t at, int mask) {
    std::string s = packed;
    s[at] = char(s[at] ^ mask);
    return s;
  };
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"bzip1", "BZ0" + packed.substr(3), "bzip2: bzip1 format is not supported"},
      {"level 0", "BZh0" + packed.substr(4), "bzip2: invalid header"},
      {"not bzip2", "BZx9 some text", "bzip2: invalid header"},
      {"randomised first block", patched(14, 0x80), "bzip2: randomised blocks are not supported"},
      {"block checksum", patched(10, 0x01), "bzip2: data is corrupt"},
      {"stream checksum", patched(packed.size() - 2, 0x01), "bzip2: data is corrupt"},
  };
  for (const auto& k : cases) {
    auto out = decode(c::openBzip2, k.input);
    ASSERT_FALSE(out.ok()) << k.what;
    EXPECT_EQ(out.error().message(), k.message) << k.what;
  }
}

TEST(Bzip2, ReadsWhatTheBzip2ToolWritesConcatenated) {
  const std::string a = sample(1200000, 51), b = sample(3000, 52);
  auto one = runTool("/usr/bin/bzip2", {"-c", "-9"}, a);
  auto two = runTool("/usr/bin/bzip2", {"-c", "-1"}, b);
  if (!one || !two) GTEST_SKIP() << "bzip2 tool not available";
  auto out = decode(c::openBzip2, *one + *two, 4096);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

}  // namespace
}  // namespace codecstest

/*
 * Checks the brotli reader against the real command line tool's output, and checks the message for
 * input that is no brotli data.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

TEST(Brotli, ReadsWhatTheBrotliToolWrites) {
  const std::string data = sample(400000, 95);
  auto packed = runTool("/usr/bin/brotli", {"-c", "-q", "9", "--lgwin=24"}, data);
  if (!packed) GTEST_SKIP() << "brotli tool not available";
  // A buffer of one byte makes the reader stop and resume after each byte of output.
  auto out = decode(c::openBrotli, *packed, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == data);
}

TEST(Brotli, GarbageIsRefused) {
  auto out = decode(c::openBrotli, std::string(64, '\xff'));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "brotli: data is corrupt");
}

}  // namespace
}  // namespace codecstest

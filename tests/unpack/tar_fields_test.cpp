// Header fields as GNU tar and bsdtar read them: numbers and pax times.
#include "pkg/unpack/formats/tar_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pkg::unpack::formats::paxTime;
using pkg::unpack::formats::tarNumber;

// Runs tarNumber and paxTime over tables of field texts, each with a flag for whether it must be
// accepted and the value wanted. Rejected input has to be told apart from a value of zero, so
// validity is checked before the result is read.
std::string nul(size_t n) { return std::string(n, '\0'); }

TEST(TarFieldsTest, NumericFieldsEndAtTheirFirstNulOrBlank) {
  struct Case {
    // A std::string and not a C string, because many of the fields contain NUL bytes that must be
    // passed on.
    std::string field;
    bool valid;
    long long want;
  };
  // In the base-256 rows the top bit of the first byte marks the form and the rest is a big-endian
  // number: 01 02 gives 258. Leading ff bytes make it negative.
  const Case cases[] = {
      {"0000644" + nul(1), true, 0644},
      {"00000000016" + nul(1), true, 016},
      {"    644 ", true, 0644},
      {"\t 17" + nul(1), true, 017},
      {"0016 " + nul(1), true, 016},
      // The field ends at the first NUL or blank, whatever follows.
      {nul(7) + "0016" + nul(1), true, 0},
      {" " + nul(1) + "777", true, 0},
      {"12 34", true, 012},
      {"5" + nul(1) + "garbage", true, 5},
      {"", true, 0},
      {nul(12), true, 0},
      {"            ", true, 0},
      // Anything else within the number is damage.
      {"12x4", false, 0},
      {"9999", false, 0},
      {"-17", false, 0},
      {"777777777777777777777777", false, 0},
      // Base-256, positive and negative (GNU tar's form for times before 1970).
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x02", 12), true, 0x102},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xf6\x98\xad\x00", 12), true, -157766400},
  };
  for (const Case& c : cases) {
    auto got = tarNumber(c.field);
    if (!c.valid) {
      EXPECT_FALSE(got.ok()) << testing::PrintToString(c.field);
    } else {
      // Dereferencing a failed result below would be invalid, so this has to be an ASSERT.
      ASSERT_TRUE(got.ok()) << testing::PrintToString(c.field);
      EXPECT_EQ(*got, c.want) << testing::PrintToString(c.field);
    }
  }
}

TEST(TarFieldsTest, PaxTimesKeepTheirFraction) {
  struct Case {
    const char* text;
    bool valid;
    long long sec;
    unsigned nsec;
  };
  const Case cases[] = {
      {"1234567890", true, 1234567890, 0},
      {"1234567890.123456789", true, 1234567890, 123456789},
      {"1234567890.5", true, 1234567890, 500000000},
      {"1234567890.1234567891234", true, 1234567890, 123456789},
      {"-157766400", true, -157766400, 0},
      {"-1.25", true, -2, 750000000},
      {"0.000000001", true, 0, 1},
      {"", false, 0, 0},
      {"12.", false, 0, 0},
      {".5", false, 0, 0},
      {"1e9", false, 0, 0},
      {"12.3x", false, 0, 0},
      {"--1", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto t = paxTime(c.text);
    ASSERT_EQ(t.has_value(), c.valid) << c.text;
    // Rejected texts carry no value to compare.
    if (!t) continue;
    EXPECT_TRUE(t->set) << c.text;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    // nsec counts forward from sec even before 1970: -1.25 becomes -2 seconds plus 750000000
    // nanoseconds.
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
  }
}

}  // namespace

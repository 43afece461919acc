/*
 * Checks character classes, trimming, case changes and environment lookup on small literal inputs.
 * Two notions of white space are kept apart throughout: the ASCII one, which trim follows, and the
 * wider Unicode one.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(TextTest, WhiteSpaceIsTheAsciiSixOrUnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '}) {
    EXPECT_TRUE(base::isAsciiSpace(r)) << uint32_t(r);
    EXPECT_TRUE(base::isUnicodeSpace(r)) << uint32_t(r);
  }
  // Unicode white space beyond ASCII, the edges of its ranges included.
  for (char32_t r : {0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_FALSE(base::isAsciiSpace(r)) << uint32_t(r);
    EXPECT_TRUE(base::isUnicodeSpace(r)) << uint32_t(r);
  }
  // Neighbours that are not: the zero-width space U+200B, a byte order mark,
  // the control bytes around tab and carriage return.
  for (char32_t r : {0x08u, 0x0Eu, 0x1Cu, 0x84u, 0x200Bu, 0x2027u, 0x202Eu, 0xFEFFu, 0x180Eu, 0xFFFFFFFFu}) {
    // The last value lies far beyond U+10FFFF, so numbers that are no character at all must be
    // turned down too.
    EXPECT_FALSE(base::isUnicodeSpace(r)) << uint32_t(r);
  }
}

TEST(TextTest, LowerAndTrimTouchAsciiOnly) {
  EXPECT_EQ(base::lower("HTTPS://Example.COM/Ä"), "https://example.com/Ä");
  EXPECT_EQ(base::trim(" \t\v\f\r\n a b \n\t"), "a b");
  // C2 A0 is U+00A0 in UTF-8, a Unicode space that trim leaves in place. The literal is split
  // because an "a" right after \xa0 would be read as part of the hex escape.
  EXPECT_EQ(base::trim("\xc2\xa0" "a" "\xc2\xa0"), "\xc2\xa0" "a" "\xc2\xa0");
  EXPECT_EQ(base::trim(" \t "), "");
  EXPECT_EQ(base::trimRight("  a \r\n"), "  a");
}

TEST(TextTest, LowerFirstLowersOnlyOrdinaryCapitalisedWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Killed", "killed"},
      {"Could not resolve host: x", "could not resolve host: x"},
      {"Input/output error", "input/output error"},
      {"CPU time limit exceeded", "CPU time limit exceeded"},
      {"I/O possible", "I/O possible"},
      {"SSL certificate problem", "SSL certificate problem"},
      {"OpenSSL/3.0.11: error", "OpenSSL/3.0.11: error"},
      {"RFS specific error", "RFS specific error"},
      {"already lower", "already lower"},
      {"A", "A"},
      {"", ""},
  };
  // The first word decides: "Input/output" has no further capital and is lowered, while "CPU" and
  // "OpenSSL/3.0.11:" have one and stay, as does a lone "A".
  for (const auto& c : cases) EXPECT_EQ(base::lowerFirst(c.in), c.want) << c.in;
}

TEST(TextTest, EnvReadsUnsetAndEmptyAlike) {
  ::setenv("PKG_TEXT_TEST_VAR", "value", 1);
  EXPECT_EQ(base::env("PKG_TEXT_TEST_VAR"), "value");
  ::setenv("PKG_TEXT_TEST_VAR", "", 1);
  EXPECT_EQ(base::env("PKG_TEXT_TEST_VAR"), "");
  ::unsetenv("PKG_TEXT_TEST_VAR");
  // An unset variable must give an empty string, since getenv's null pointer can't become one.
  EXPECT_EQ(base::env("PKG_TEXT_TEST_VAR"), "");
}

}  // namespace

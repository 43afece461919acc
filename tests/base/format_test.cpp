/*
 * Pins the exact text of the quoting and list helpers, byte for byte.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"biuld", "\"biuld\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

TEST(FormatTest, QuoteRune) {
  EXPECT_EQ(base::quoteRune('w'), "'w'");
  EXPECT_EQ(base::quoteRune('\''), "'\\''");
  EXPECT_EQ(base::quoteRune('\n'), "'\\n'");
  // The argument is a code point, not a byte: U+00C3 comes out as the two UTF-8 bytes C3 83.
  EXPECT_EQ(base::quoteRune(0xC3), "'\xc3\x83'");
}

TEST(FormatTest, BackQuoteFallsBackToQuote) {
  EXPECT_EQ(base::backQuote("foo"), "`foo`");
  // A tab may stand raw between backquotes; a backquote, newline or invalid byte forces the
  // double-quoted form.
  EXPECT_EQ(base::backQuote("a\tb"), "`a\tb`");
  EXPECT_EQ(base::backQuote("a`b"), "\"a`b\"");
  EXPECT_EQ(base::backQuote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(base::backQuote("\xff"), "\"\\xff\"");
}

TEST(FormatTest, Lists) {
  EXPECT_EQ(base::listV({"zlib", "readline"}), "[zlib readline]");
  EXPECT_EQ(base::listV({}), "[]");
  EXPECT_EQ(base::listBackQuoted({"foo", "bar"}), "[`foo` `bar`]");
}

}  // namespace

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

// Output escapes exactly what could move the cursor, start an escape
// sequence or break a line; the escapes are quote()'s.
TEST(FormatTest, EscapeControls) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"usr/bin/ls", "usr/bin/ls"},
      {"a\tb\\c\"d", "a\tb\\c\"d"},  // tab, backslash and quote stay
      {"hidden\r\x1b[K", "hidden\\r\\x1b[K"},
      {"one\nPackage: glibc", "one\\nPackage: glibc"},
      {"\a\b\f\v", "\\a\\b\\f\\v"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\xc2\x80\xc2\x85\xc2\x9b" "2J\xc2\x9f", "\\u0080\\u0085\\u009b2J\\u009f"},  // C1
      {"\xc2\xa0\xc2\xad", "\xc2\xa0\xc2\xad"},  // past C1: kept, though quote() escapes them
      {"h\xc3\xa9llo \xe2\x80\xa8 \xf0\x9f\x93\xa6", "h\xc3\xa9llo \xe2\x80\xa8 \xf0\x9f\x93\xa6"},
      {"\xff", "\\xff"},
      {"bad\xc3", "bad\\xc3"},                       // cut short at the end
      {"\xc3(", "\\xc3("},                           // cut short by a plain byte
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate, byte by byte
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\\x1b", "\\x1b"},                             // an escape's text is kept as text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::escapeControls(c.in), c.want) << base::quote(c.in);
    std::string appended = "prefix ";
    base::appendEscapedControls(appended, c.in);
    EXPECT_EQ(appended, "prefix " + c.want);
  }
  // Every byte value alone: the result never holds a control byte, and an
  // escaped one reads as quote() writes it.
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string out = base::escapeControls(in);
    for (unsigned char o : out) EXPECT_TRUE(o == '\t' || (o >= 0x20 && o != 0x7F)) << b;
    if (out != in) {
      EXPECT_EQ("\"" + out + "\"", base::quote(in)) << b;
    }
  }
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

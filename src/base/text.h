// Small text rules used across the program, each written once. "White
// space" means the six ASCII characters (tab, newline, vertical tab, form
// feed, carriage return, space) unless a name says Unicode; letters are
// ASCII letters. For prefixes use std::string_view::starts_with.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Tab, newline, vertical tab, form feed, carriage return or space (what
// std::isspace says in the C locale, without its locale).
constexpr bool isAsciiSpace(char32_t r) { return r == ' ' || (r >= '\t' && r <= '\r'); }

// The value of one hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Unicode White_Space property: the ASCII white space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t r);

// ASCII letters lowered; every other byte (UTF-8 included) kept.
std::string lower(std::string_view s);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
// Without trailing ASCII white space.
std::string_view trimRight(std::string_view s);

// A message from elsewhere read as a cause after ": ": the first letter is
// lowered when the first word is an ordinary capitalised word, an upper-case
// letter followed by a lower-case one and no capital after it before the
// first space ("No such file" -> "no such file", "Killed" -> "killed");
// "CPU time", "I/O possible", "SSL certificate" and "OpenSSL/3.0" stay.
std::string lowerFirst(std::string s);

// The variable's value; unset and empty read the same, as "".
std::string env(const char* name);

}  // namespace base

/*
 * Turns arbitrary bytes into text fit for messages, with decodeRune() as the common step: the
 * quoting functions walk a string by the length it reports and choose an escape from the code
 * point it returns. quote() and quoteRune() escape whatever isPrintable() refuses, while
 * appendEscapedControls() touches just control characters and invalid bytes. backQuote() keeps a
 * string as it is when it can and otherwise falls back to quote(). The list functions join items
 * with spaces inside brackets.
 */
#include "base/format.h"

namespace base {

// Each failure leaves the length at 1, so a caller steps over one bad byte and tries again at the
// next. Empty input also reports 1, which is why callers test for the end themselves. For example,
// E2 82 AC gives 0x02, then 0x82, then U+20AC.
char32_t decodeRune(std::string_view s, size_t* len) {
  *len = 1;
  if (s.empty()) return kInvalidRune;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // neither is accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalidRune;
  }
  if (s.size() < n) return kInvalidRune;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalidRune;
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms that the first byte lets through, such as E0 80 80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalidRune;
  *len = n;
  return r;
}

// Does not check its argument: the caller must rule out surrogates and values above U+10FFFF.
// U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    if (decodeRune(s.substr(i), &n) == kInvalidRune) return false;
    i += n;
  }
  return true;
}

// There is no table of assigned characters, so a code point outside the ranges below counts as
// printable even if it is unassigned.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  // Separators other than the ASCII space, and format characters.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || r == 0x061C || r == 0x180E ||
      (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;                        // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;                        // private use
  // The mask ignores the plane, so the last two code points of each plane match, U+1FFFE as well
  // as U+FFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;                      // tags, variation selectors supplement
  if (r >= 0xF0000) return false;                                      // private use planes
  return r <= 0x10FFFF;
}

namespace {

const char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// quote()'s escape of a code point it does not print as it is.
void appendNonPrintable(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendInvalidByte(std::string& out, char b) {
  out += "\\x";
  appendHex(out, static_cast<unsigned char>(b), 2);
}

void appendEscaped(std::string& out, char32_t r, char quoteChar) {
  // Only the enclosing quote character is escaped: quote() leaves a single quote alone, and
  // quoteRune() a double one.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  appendNonPrintable(out, r);
}

// A byte that escapeControls always keeps and that starts no sequence.
bool plainByte(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\t'; }

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = decodeRune(s.substr(i), &n);
    if (r == kInvalidRune) {
      // The decoded length is 1 here, so a sequence cut short, such as E2 82, is written byte by
      // byte as \xe2\x82.
      appendInvalidByte(out, s[i]);
    } else {
      appendEscaped(out, r, '"');
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Backslashes pass unchanged, so a newline and a literal backslash followed by n look the same in
// the result; it is meant for reading, not for decoding back.
void appendEscapedControls(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size() && plainByte(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s, i, plain - i);
    // Without this exit, the code below would decode an empty rest and escape a byte past the end.
    if (plain == s.size()) break;
    i = plain;
    size_t n;
    char32_t r = decodeRune(s.substr(i), &n);
    if (r == kInvalidRune) {
      appendInvalidByte(out, s[i]);
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      appendNonPrintable(out, r);
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscapedControls(out, s);
  return out;
}

std::string quoteRune(char32_t r) {
  std::string out = "'";
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  appendEscaped(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string backQuote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = decodeRune(s.substr(i), &n);
    // Nothing can be escaped between back quotes, so one such character sends the whole string to
    // quote(). Tabs and backslashes may stay.
    if (r == kInvalidRune || r == '`' || r == 0xFEFF || (r < 0x20 && r != '\t') || r == 0x7F) return quote(s);
    i += n;
  }
  std::string out = "`";
  out.append(s);
  out.push_back('`');
  return out;
}

// Items are not quoted, so "a b" and "c" give [a b c], just as three separate items would;
// listBackQuoted() keeps them apart.
std::string listV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string listBackQuoted(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += backQuote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace base

#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "pkg/toml/lex.h"

namespace pkg::toml::detail {

namespace {

// After "\u" or "\U": the digits of the code point.
void scanUnicodeEscape(Scanner& s, int digits, std::string& out) {
  const size_t start = s.pos();
  bool allHex = true;
  char32_t r = 0;
  int taken = 0;
  // Counts characters, not bytes, and goes on past a wrong digit (taken as 0), so that the message
  // can show all that stood in place of the digits. A line break or the end of the document stops
  // it early.
  while (taken < digits) {
    const int c = s.peek();
    if (c == kEnd || c == '\n' || c == '\r') break;
    const int h = base::hexDigitValue(c);
    if (h < 0) allHex = false;
    r = (r << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
    s.advance(s.runeLen(s.pos()));
    ++taken;
  }
  if (!allHex || taken < digits) {
    const std::string got = base::quote(s.slice(start, s.pos()));
    Scanner::failAt(start, digits == 4
                               ? "expected four hexadecimal digits after '\\u', but got " + got + " instead"
                               : "expected eight hexadecimal digits after '\\U', but got " + got + " instead");
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    Scanner::failAt(start, "Escaped character '\\u" + std::string(s.slice(start, s.pos())) +
                               "' is not valid UTF-8.");
  }
  base::appendUtf8(out, r);
}

// At a backslash in a basic string. A backslash that ends a line of a
// multi-line string consumes the line breaks and blanks after it.
void scanEscape(Scanner& s, bool multiline, std::string_view eofMessage, std::string& out) {
  // Kept because a bad escape is reported at its backslash, which the position has left by then.
  const size_t backslash = s.pos();
  s.advance();
  const int c = s.peek();
  switch (c) {
    case kEnd: s.fail(std::string(eofMessage));
    case 'b': out.push_back('\b'); s.advance(); return;
    case 't': out.push_back('\t'); s.advance(); return;
    case 'n': out.push_back('\n'); s.advance(); return;
    case 'f': out.push_back('\f'); s.advance(); return;
    case 'r': out.push_back('\r'); s.advance(); return;
    case '"': out.push_back('"'); s.advance(); return;
    case '\\': out.push_back('\\'); s.advance(); return;
    case 'u': s.advance(); scanUnicodeEscape(s, 4, out); return;
    case 'U': s.advance(); scanUnicodeEscape(s, 8, out); return;
    default: break;
  }
  if (multiline && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
    // A line-ending backslash: blanks may come between it and the break.
    s.skipBlanks();
    if (s.takeNewline()) {
      for (;;) {
        s.skipBlanks();
        if (!s.takeNewline()) break;
      }
      return;
    }
  }
  // The blanks may already have been skipped above, so the message is built from c, not from the
  // character now at the position.
  if (c == ' ' || c == '\t') {
    Scanner::failAt(backslash, std::string("invalid escape: '\\") + static_cast<char>(c) + "'");
  }
  const size_t n = s.runeLen(s.pos());
  Scanner::failAt(backslash, "invalid escape in string '\\" + std::string(s.slice(s.pos(), s.pos() + n)) + "'");
}

// Counts the run of quote characters at the position.
size_t quoteRun(const Scanner& s, int quote) {
  size_t n = 0;
  while (s.peek(n) == quote) ++n;
  return n;
}

// Drops at most one line break, and having none is fine; a second one belongs to the text.
void skipOpeningNewline(Scanner& s) { s.takeNewline(); }

}  // namespace

std::string scanBasicString(Scanner& s) {
  static constexpr std::string_view kEof = "unexpected EOF; expected '\"'";
  s.advance();
  std::string out;
  for (;;) {
    const int c = s.peek();
    switch (c) {
      case kEnd: s.fail(std::string(kEof));
      case '"': s.advance(); return out;
      case '\n':
      case '\r': s.fail("strings cannot contain newlines");
      case '\\': scanEscape(s, false, kEof, out); break;
      default:
        // Copying single bytes keeps longer characters whole: no byte of a multi-byte UTF-8
        // sequence can equal a quote, a backslash or a line break.
        out.push_back(static_cast<char>(c));
        s.advance();
    }
  }
}

std::string scanLiteralString(Scanner& s) {
  s.advance();
  const size_t start = s.pos();
  for (;;) {
    const int c = s.peek();
    if (c == kEnd) s.fail("unexpected EOF; expected \"'\"");
    if (c == '\'') break;
    if (c == '\n' || c == '\r') s.fail("strings cannot contain newlines");
    s.advance();
  }
  // With no escapes to resolve, the text is exactly the bytes between the quotes and is copied in
  // one go.
  std::string out(s.slice(start, s.pos()));
  s.advance();
  return out;
}

std::string scanMultilineBasicString(Scanner& s) {
  static constexpr std::string_view kEof = "unexpected EOF; expected '\"\"\"'";
  s.advance(3);
  skipOpeningNewline(s);
  std::string out;
  for (;;) {
    const int c = s.peek();
    if (c == kEnd) s.fail(std::string(kEof));
    if (c == '"') {
      const size_t n = quoteRun(s, '"');
      // Up to two quotes may stand directly before the closing three, so a run of five ends the
      // string with two quotes in its text, and six cannot be valid. A run of one or two is plain
      // text.
      if (n >= 6) s.fail("unexpected '\"\"\"\"\"\"'");
      if (n >= 3) {
        out.append(n - 3, '"');
        s.advance(n);
        return out;
      }
      out.append(n, '"');
      s.advance(n);
    } else if (c == '\\') {
      scanEscape(s, true, kEof, out);
    } else if (c == '\r') {
      // Line breaks are kept as line feeds.
      s.advance(2);
      out.push_back('\n');
    } else {
      out.push_back(static_cast<char>(c));
      s.advance();
    }
  }
}

std::string scanMultilineLiteralString(Scanner& s) {
  s.advance(3);
  skipOpeningNewline(s);
  // Built up piece by piece, not sliced as in scanLiteralString, because a CRLF in the document
  // becomes a single line feed here.
  std::string out;
  for (;;) {
    const int c = s.peek();
    if (c == kEnd) s.fail("unexpected EOF; expected \"'''\"");
    if (c == '\'') {
      const size_t n = quoteRun(s, '\'');
      if (n >= 6) s.fail("unexpected \"''''''\"");
      if (n >= 3) {
        out.append(n - 3, '\'');
        s.advance(n);
        return out;
      }
      out.append(n, '\'');
      s.advance(n);
    } else if (c == '\r') {
      s.advance(2);
      out.push_back('\n');
    } else {
      out.push_back(static_cast<char>(c));
      s.advance();
    }
  }
}

}  // namespace pkg::toml::detail

/*
 * Steps through the document for the parser and reports failures with their position. The
 * constructor checks for control characters and bad UTF-8 up front and keeps the first bad place
 * in limit_, which endAt turns into a failure. lineAt works out line numbers on demand from line
 * starts it keeps between calls.
 */
#include "pkg/toml/scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/format.h"

namespace pkg::toml::detail {

namespace {

std::string hexByte(const char* format, unsigned char b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, b);
  return buf;
}

}  // namespace

Scanner::Scanner(std::string_view doc, size_t start) : doc_(doc), pos_(start), limit_(doc.size()) {
  size_t i = start;
  while (i < doc.size()) {
    const auto b = static_cast<unsigned char>(doc[i]);
    if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n') {
      ++i;
      continue;
    }
    // A carriage return passes only before a newline; alone it is refused below as a control
    // character.
    if (b == '\r' && i + 1 < doc.size() && doc[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (b < 0x80) {
      // Recorded rather than thrown, so that a syntax error earlier in the text is reported first.
      limit_ = i;
      badMessage_ = hexByte("TOML files cannot contain control characters: '0x%02x'", b);
      return;
    }
    size_t n;
    if (base::decodeRune(doc.substr(i), &n) == base::kInvalidRune) {
      limit_ = i;
      badMessage_ = hexByte("invalid UTF-8 byte: 0x%02x", b);
      return;
    }
    i += n;
  }
}

int Scanner::endAt() const {
  if (limit_ < doc_.size()) throw ParseFailure{limit_, badMessage_};
  return kEnd;
}

char32_t Scanner::runeAt(size_t p) const {
  size_t n;
  return base::decodeRune(doc_.substr(p), &n);
}

size_t Scanner::runeLen(size_t p) const {
  size_t n;
  base::decodeRune(doc_.substr(p), &n);
  return n;
}

std::string Scanner::quotedChar() const {
  peek();
  return base::quoteRune(runeAt(pos_));
}

void Scanner::fail(const char* message) const { throw ParseFailure{pos_, message}; }

void Scanner::failGot(const char* before, const char* after) const {
  fail(before + quotedChar() + after);
}

int Scanner::lineAt(size_t p) const {
  p = std::min(p, doc_.size());
  if (p > scanned_) {
    const char* s = doc_.data();
    for (size_t i = scanned_; i < p;) {
      // The search stops short of p, so a newline at p belongs to the line it ends.
      const void* nl = std::memchr(s + i, '\n', p - i);
      if (!nl) break;
      i = static_cast<size_t>(static_cast<const char*>(nl) - s) + 1;
      lineStarts_.push_back(i);
    }
    scanned_ = p;
  }
  if (p >= lineStarts_.back()) return static_cast<int>(lineStarts_.size());
  // An earlier position (an error reported where its token began).
  const auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), p);
  return static_cast<int>(after - lineStarts_.begin());
}

bool Scanner::takeNewline() {
  const int c = peek();
  if (c == '\n') {
    advance();
    return true;
  }
  if (c == '\r' && peek(1) == '\n') {
    advance(2);
    return true;
  }
  return false;
}

void Scanner::skipComment() {
  advance();
  for (int c = peek(); c != kEnd && c != '\n'; c = peek()) {
    // The line break is left for takeNewline.
    if (c == '\r' && peek(1) == '\n') return;
    advance();
  }
}

}  // namespace pkg::toml::detail

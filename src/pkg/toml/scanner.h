// The character level of the parser: a position in the document, the
// character rules (control characters, invalid UTF-8), line numbers and the
// failure that ends a parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::toml::detail {

constexpr int kEnd = -1;

// Thrown inside the parser only; parse() turns it into an Error.
struct ParseFailure {
  size_t pos;
  std::string message;
};

class Scanner {
 public:
  // The first character that no TOML document may hold is found up front;
  // reaching it fails the parse, so it is reported exactly when the parser
  // gets there.
  Scanner(std::string_view doc, size_t start);

  // The byte ahead of the position, or kEnd at the end of the document.
  int peek(size_t ahead = 0) const {
    const size_t p = pos_ + ahead;
    if (p < limit_) return static_cast<unsigned char>(doc_[p]);
    return endAt();
  }
  void advance(size_t n = 1) { pos_ += n; }
  size_t pos() const { return pos_; }
  std::string_view slice(size_t from, size_t to) const { return doc_.substr(from, to - from); }

  // The character at p (p must hold a character the parser has peeked at).
  char32_t runeAt(size_t p) const;
  size_t runeLen(size_t p) const;
  // %q of the character at the position.
  std::string quotedChar() const;

  [[noreturn]] void fail(std::string message) const { throw ParseFailure{pos_, std::move(message)}; }
  [[noreturn, gnu::noinline]] void fail(const char* message) const;
  // Fails with before, %q of the character at the position, after. Out of
  // line, so that recursive callers keep small frames.
  [[noreturn, gnu::noinline]] void failGot(const char* before, const char* after) const;
  [[noreturn]] static void failAt(size_t p, std::string message) { throw ParseFailure{p, std::move(message)}; }

  // 1-based line of a position. Line starts are found once, as the positions
  // asked for move on, so a long line is not rescanned for every value on it.
  int lineAt(size_t p) const;

  // Skips blanks and tabs.
  void skipBlanks() {
    for (int c = peek(); c == ' ' || c == '\t'; c = peek()) advance();
  }
  // At '\n' or "\r\n": consumes it.
  bool takeNewline();
  // At '#': consumes the comment up to, not including, the line break.
  void skipComment();

 private:
  int endAt() const;

  std::string_view doc_;
  size_t pos_;
  size_t limit_;
  std::string badMessage_;
  // Start of every line up to scanned_ (the first is 0).
  mutable std::vector<size_t> lineStarts_{0};
  mutable size_t scanned_ = 0;
};

}  // namespace pkg::toml::detail

// The token forms of a TOML document: strings, numbers, date-times and the
// bare words. Each starts at the scanner's position and leaves it just past
// the token; a malformed token fails the parse.
#pragma once

#include <string>

#include "pkg/toml/scanner.h"
#include "pkg/toml/value.h"

namespace pkg::toml::detail {

// At '"' or '\'': a single-line string of either kind (also used for quoted
// keys).
std::string scanBasicString(Scanner& s);
std::string scanLiteralString(Scanner& s);
// At '"""' or "'''".
std::string scanMultilineBasicString(Scanner& s);
std::string scanMultilineLiteralString(Scanner& s);

// At a digit, a sign, or a letter: an integer, float, date-time, boolean,
// inf or nan. The value's line is left for the caller to set.
Value scanScalar(Scanner& s);

inline bool isBareKeyChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace pkg::toml::detail

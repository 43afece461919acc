/*
 * Byte-wise text helpers that do not consult the locale. The trim functions return views into the
 * caller's text, which must outlive them, while lower(), lowerFirst() and env() return strings of
 * their own.
 */
#include "base/text.h"

#include <cstdlib>

namespace base {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool isUnicodeSpace(char32_t r) {
  return isAsciiSpace(r) || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return trimRight(s);
}

std::string lowerFirst(std::string s) {
  // The size test keeps s[1] in range; "I/O" stops here because its second character is no
  // lower-case letter.
  if (s.size() < 2 || !isUpper(s[0]) || !isLower(s[1])) return s;
  // Just the first word is scanned, so "No CPU" still becomes "no CPU".
  for (size_t i = 2; i < s.size() && s[i] != ' '; ++i) {
    if (isUpper(s[i])) return s;
  }
  s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace base

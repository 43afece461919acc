/*
 * Turns a text into its quoted, escaped TOML form, or counts the bytes of that form without
 * building it; both functions sort bytes into the same classes, so an escape changed in one must
 * change in the other.
 */
#include "pkg/toml/basic_string.h"

namespace pkg::toml {

void appendBasicString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, since a byte from 0x80 up would be negative in a signed char and pass the test
    // below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

size_t basicStringSize(std::string_view s) {
  size_t n = 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      n += 2;
    } else {
      n += c < 0x20 || c == 0x7F ? 6 : 1;
    }
  }
  return n;
}

}  // namespace pkg::toml

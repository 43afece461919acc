/*
 * Joins key parts into dotted text, with keyElement quoting a part that is not bare so that a dot
 * inside it differs from a separator.
 */
#include "pkg/toml/keypath.h"

#include "pkg/toml/basic_string.h"

namespace pkg::toml {

namespace {

bool isBare(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string keyElement(std::string_view key) {
  if (isBare(key)) return std::string(key);
  std::string out;
  appendBasicString(out, key);
  return out;
}

std::string keyPath(const std::vector<std::string>& parts, bool lastRaw) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    // Parts a and b.c give a."b.c", or a.b.c when lastRaw is set.
    if (lastRaw && i + 1 == parts.size()) {
      out += parts[i];
    } else {
      out += keyElement(parts[i]);
    }
  }
  return out;
}

}  // namespace pkg::toml

/*
 * Cuts text into words at runs of white space, so leading, trailing or repeated spaces yield no
 * empty word.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "pkg/builder/detail/command.h"

namespace pkg::builder::detail {

std::vector<std::string> splitWords(std::string_view text) {
  // In pure ASCII text each byte is a character, so the decoder is skipped and len stays 1.
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t r = ascii ? static_cast<unsigned char>(text[i]) : base::decodeRune(text.substr(i), &len);
    // An invalid byte decodes as kInvalidRune, which is no white space.
    if (ascii ? base::isAsciiSpace(r) : base::isUnicodeSpace(r)) {
      if (inWord) words.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is emptied before the next word.
      cur.clear();
      inWord = false;
    } else {
      cur.append(text.substr(i, len));
      inWord = true;
    }
    i += len;
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

}  // namespace pkg::builder::detail

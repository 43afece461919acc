/*
 * Finds child commands that resemble a mistyped word and formats them as a hint. suggestionText
 * relies on suggestionsFor, which accepts a child by edit distance or by prefix.
 */
#include "cli/suggest.h"

#include <algorithm>

#include "base/text.h"
#include "cli/command.h"

namespace cli {

using base::lower;

int levenshteinIgnoreCase(const std::string& a0, const std::string& b0) {
  // Two rows of the distance table are enough, since a cell depends only on its own row and the
  // one above. For "instal" and "install" the result is 1, one insertion.
  const std::string a = lower(a0), b = lower(b0);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev; for an empty a it is still the initial row,
  // giving b's length.
  return prev[b.size()];
}

std::vector<std::string> suggestionsFor(const Command& c, const std::string& typed) {
  std::vector<std::string> out;
  const std::string lt = lower(typed);
  for (const auto& child : c.commands()) {
    if (!child->isAvailable()) continue;
    const std::string n = child->name();
    // A typed word far longer than any name cannot be within distance 2.
    bool near = typed.size() <= n.size() + 2 && levenshteinIgnoreCase(typed, n) <= 2;
    // Typing "in" matches both "install" and "info", although "install" is five edits away.
    bool prefix = lower(n).compare(0, lt.size(), lt) == 0 && lt.size() <= n.size();
    if (near || prefix) out.push_back(n);
  }
  return out;
}

std::string suggestionText(const Command& c, const std::string& typed) {
  auto s = suggestionsFor(c, typed);
  if (s.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : s) out += "\t" + n + "\n";
  return out;
}

}  // namespace cli

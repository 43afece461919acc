/*
 * Reduces an environment list to one entry per name by walking it backwards, so the first entry
 * met for a name is the last one given.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/builder/detail/command.h"

namespace pkg::builder::detail {

base::Result<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  bool hasNul = false;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) {
      hasNul = true;
      continue;
    }
    size_t eq = kv.find('=');
    // "=C:=..." style names start with "=": the name runs to the next "=".
    if (eq == 0) {
      const size_t next = kv.find('=', 1);
      // For "=C:=x" the name is "=C:"; for "=x", with no second "=", it is empty.
      eq = next == std::string::npos ? 0 : next;
    }
    if (eq == std::string::npos) {
      if (!kv.empty()) kept.push_back(kv);
      continue;
    }
    // The views in seen point into env's own strings, which outlive the set.
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    kept.push_back(kv);
  }
  if (hasNul) return base::Error("exec: environment variable contains NUL");
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace pkg::builder::detail

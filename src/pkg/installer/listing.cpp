/*
 * Turns a list of files into checked, distinct paths. checkPaths cleans and filters the entries,
 * keeping each one's position in the list; checkListing makes numbered slots from the result and a
 * second order sorted by path. The paths refer to the caller's strings or to cleaned, so both must
 * outlive them.
 */
#include "pkg/installer/detail/listing.h"

#include <algorithm>
#include <utility>

#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

CheckedPaths checkPaths(const std::vector<std::string>& files) {
  CheckedPaths c;
  auto& valid = c.paths;
  valid.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& entry = files[i];
    // Mostly the entry is its own cleaned path: no copy is made of it.
    if (packager::isCleanRecordPath(entry)) {
      valid.emplace_back(entry, static_cast<uint32_t>(i));
      continue;
    }
    auto checked = packager::recordPath(entry);
    if (!checked) {
      // A bad entry is noted and skipped, so a path's place in valid can differ from its stored
      // index into files.
      c.lexical.note(i, checked.error());
      continue;
    }
    std::string& rel = *checked;
    if (rel == entry) {
      valid.emplace_back(entry, static_cast<uint32_t>(i));
    } else {
      c.cleaned.push_back(std::move(rel));
      valid.emplace_back(c.cleaned.back(), static_cast<uint32_t>(i));
    }
  }
  // Each path once, at its first place.
  std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The stable sort leaves equal paths in list order, so unique keeps the earliest: {b, a, b}
  // sorts to (a,1) (b,0) (b,2), loses (b,2), and the next sort restores b, a.
  valid.erase(std::unique(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              valid.end());
  std::sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return c;
}

Listing checkListing(const std::vector<std::string>& files) {
  Listing l;
  CheckedPaths c = checkPaths(files);
  l.cleaned = std::move(c.cleaned);
  l.lexical = std::move(c.lexical);
  l.slots.resize(c.paths.size());
  for (size_t k = 0; k < c.paths.size(); ++k) {
    l.slots[k].path = c.paths[k].first;
    l.slots[k].index = c.paths[k].second;
  }
  l.byPath.resize(l.slots.size());
  for (uint32_t k = 0; k < l.byPath.size(); ++k) l.byPath[k] = k;
  // byPath holds slot numbers, not paths: slots b, a give 1, 0.
  std::sort(l.byPath.begin(), l.byPath.end(), [&](uint32_t a, uint32_t b) { return l.slots[a].path < l.slots[b].path; });
  return l;
}

}  // namespace pkg::installer::detail

// The record's Files as the installation takes them: each path checked and
// cleaned without touching anything, once, in list order.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/unpack/entries.h"

namespace pkg::installer::detail {

// The first failure in list order.
class FirstFailure {
 public:
  void note(size_t index, base::Error e) {
    if (index < index_) {
      index_ = index;
      error_.emplace(std::move(e));
    }
  }
  bool any() const { return error_.has_value(); }
  size_t index() const { return index_; }
  const base::Error& error() const { return *error_; }

 private:
  size_t index_ = std::numeric_limits<size_t>::max();
  std::optional<base::Error> error_;
};

// One path the record lists, by its cleaned form. Kept small: a package
// may list hundreds of thousands.
struct Slot {
  std::string_view path;  // into the record, or into Listing::cleaned
  const Folder* folder = nullptr;  // the destination's folder, resolved once when written
  uint32_t index = 0;     // its first place in the list
  unpack::ArchiveEntry::Type type = unpack::ArchiveEntry::Type::kFile;
  bool seen = false;
  bool written = false;    // a temporary file may exist (at the destination when placed)
  bool placed = false;     // written at the destination itself: nothing stood there
  bool unchanged = false;  // the destination already is exactly this: nothing to do

  // The destination is always the last element itself, in the folder
  // above it: whatever stands there (a link too) is replaced.
  std::string_view name() const { return lastPart(path); }
  std::string_view dirRel() const { return dirPart(path); }
};

// The record's Files, checked without touching anything.
struct Listing {
  std::deque<std::string> cleaned;  // cleaned paths that differ from the record's spelling
  std::vector<Slot> slots;       // each cleaned path once, in list order
  std::vector<uint32_t> byPath;  // slots sorted by path, for lookup
  FirstFailure lexical;

  Slot* find(std::string_view path) {
    auto it = std::lower_bound(byPath.begin(), byPath.end(), path,
                               [&](uint32_t k, std::string_view p) { return slots[k].path < p; });
    if (it == byPath.end() || slots[*it].path != path) return nullptr;
    return &slots[*it];
  }
  bool lists(std::string_view path) const { return const_cast<Listing*>(this)->find(path) != nullptr; }
};

// The record's paths checked and cleaned without touching anything, each
// once at its first place, in list order; the first refused entry in lexical.
struct CheckedPaths {
  std::deque<std::string> cleaned;  // cleaned paths that differ from the record's spelling
  std::vector<std::pair<std::string_view, uint32_t>> paths;  // each path and its first place in the list
  FirstFailure lexical;
};
CheckedPaths checkPaths(const std::vector<std::string>& files);

Listing checkListing(const std::vector<std::string>& files);

}  // namespace pkg::installer::detail

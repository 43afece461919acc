// Where an installation's payload comes from: the package's entries as
// the archive holds them, or a staging folder when the record is not the
// archive's first entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pkg/unpack/entries.h"

namespace pkg::installer::detail {

// An entry name as a path below the package's top: cleaned, without a
// leading "/"; empty when it is the top itself or climbs above it.
std::string entryPath(std::string_view name);

// The shape of the package's tree as its entries arrive: what each path
// is, and the folders implied by deeper entries.
class PackageTree {
 public:
  enum class Node { kDir, kFile, kLink };
  struct Clash {
    enum class Kind { kNone, kDuplicate, kThroughLink, kThroughFile } kind = Kind::kNone;
    std::string at;  // the element that is in the way
  };
  // Adds path (from entryPath) as node; a clash leaves the tree unchanged.
  Clash add(std::string_view path, Node node);
  // Nothing when nothing is at path.
  std::optional<Node> find(std::string_view path) const;
  // The first element above path that is not a folder, if any.
  Clash through(std::string_view path) const;

 private:
  // Keyed by a 64-bit hash of the path, to keep a large package's tree
  // small: a collision can only make a path look taken, which refuses the
  // package, never lets a path through. The hash runs over the path once,
  // giving each folder above it on the way, so a deep path costs its length,
  // not its length times its depth.
  struct Prefix {
    size_t end;  // the folder is path.substr(0, end)
    uint64_t key;
  };
  static uint64_t keyOf(std::string_view path);
  // The folders above path, outermost first, and the key of path itself.
  static uint64_t prefixes(std::string_view path, std::vector<Prefix>& out);
  Clash throughPrefixes(std::string_view path, const std::vector<Prefix>& above) const;
  // An open-addressing table of the keys, each with its node in the two low
  // bits (0 is an empty slot): 8 bytes a path at most half full, where a
  // node-based map takes about 40.
  class Nodes {
   public:
    std::optional<Node> find(uint64_t key) const;
    // Puts key as node unless it is there; what is there, and whether it
    // was put now.
    std::pair<Node, bool> tryPut(uint64_t key, Node node);

   private:
    static uint64_t entryOf(uint64_t key, Node node) { return (key & ~uint64_t{3}) | (static_cast<uint64_t>(node) + 1); }
    void grow();
    std::vector<uint64_t> slots_;
    size_t used_ = 0;
  };
  Nodes nodes_;
  std::vector<Prefix> scratch_;
};

// What the package says of a staged entry that its private copy on disk
// does not keep.
struct StagedMeta {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool owner = false;
  unpack::formats::ModTime mtime;
  unpack::ArchiveEntry::Special special = unpack::ArchiveEntry::Special::kNone;
};
using StagedModes = std::unordered_map<std::string, StagedMeta>;

// The entries of a staged package folder, folders before their contents,
// names in byte order; the top-level ".pkginfo" is left out. Links are
// never followed.
base::Result<std::unique_ptr<unpack::EntryReader>> stagedEntries(const std::string& dir, const StagedModes& modes);

// Places every entry that is left in r under dir (which exists), as
// unpacking would: nothing through a link, no name twice. kind names the
// archive kind in messages ("tar", "zip", "rar").
base::Status stageEntries(unpack::EntryReader& r, const unpack::ArchiveEntry* first, const std::string& dir,
                          std::string_view kind, StagedModes& modes);

// "tar", "zip" or "rar" for a package path, by its ending.
std::string_view archiveKindWord(const std::string& packagePath);

}  // namespace pkg::installer::detail

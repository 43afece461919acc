// Paths inside the root located before anything is renamed or removed.
// A path is found again later by its folder's path without links, which
// no rename or removal of files and links can turn to another folder
// (folders are never replaced), and checked to be the same folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

class Locator {
 public:
  struct Folder {
    int err = 0;  // why it cannot be reached; 0 when it can
    dev_t dev = 0;
    ino_t ino = 0;
    std::string_view text;   // the path it was located by
    std::string plain;       // its path without links, when known
    bool plainKnown = false;
  };

  explicit Locator(const RootFs& fs) : fs_(fs) {}
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // The folder dirRel, resolved in the root on first sight; the same text
  // gives the same index.
  uint32_t folder(std::string_view dirRel);
  const Folder& at(uint32_t k) const { return folders_[k]; }
  // Whether dirRel was located already, and as which folder.
  std::optional<uint32_t> known(std::string_view dirRel) const;

  // Opens folder k again (O_PATH), links never followed on its plain path,
  // and only if it is still the folder located: -1 with errno otherwise
  // (ENOENT when another folder stands there now). Safe from several threads.
  int reopen(uint32_t k) const;

  // The path of name in folder k as the journal names it: its plain path
  // when known.
  std::string pathOf(uint32_t k, std::string_view name) const;

  const RootFs& fs() const { return fs_; }

 private:
  void locate(Folder& f, std::string_view rel);
  // Locates rel by its parent when that holds no link and rel is no link;
  // false when rel must be looked up in full.
  bool locateInParent(Folder& f, std::string_view rel);

  const RootFs& fs_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, uint32_t> byText_;
  std::vector<Folder> folders_;
  uint32_t last_ = UINT32_MAX;
  // The last parent opened by locateInParent (the one fd held).
  std::string parentText_;
  base::Fd parentFd_;
  bool parentOpen_ = false;
};

// A place as one key: its folder's identity and its last element, so two
// spellings that reach one file through links give the same key.
std::string placeKey(dev_t dev, ino_t ino, std::string_view name);

}  // namespace pkg::installer::detail

// Temporary directories that hold an unpacked package.
#pragma once

#include <string>

#include "base/result.h"

namespace pkg::packager::detail {

// Removes the tree at path. Folder modes come from the package, and one
// that lets its owner in but not list it (0311, say) stops a plain
// removal by anyone but root; such folders are opened up and the removal
// runs once more.
base::Status removeUnpacked(const std::string& path);

// A fresh directory "<TMPDIR or /tmp>/<prefix><digits>", mode 0700, removed
// with removeUnpacked when the object goes away (errors ignored).
class UnpackDir {
 public:
  static base::Result<UnpackDir> create(const std::string& prefix);
  UnpackDir(UnpackDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  UnpackDir& operator=(UnpackDir&&) = delete;
  UnpackDir(const UnpackDir&) = delete;
  UnpackDir& operator=(const UnpackDir&) = delete;
  ~UnpackDir();

  const std::string& path() const { return path_; }

 private:
  explicit UnpackDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace pkg::packager::detail

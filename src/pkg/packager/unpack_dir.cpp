#include "pkg/packager/unpack_dir.h"

#include <sys/stat.h>

#include "base/fs.h"

namespace pkg::packager::detail {

namespace {

// Gives the owner full access to every folder of the tree. Links are never
// followed: the tree is private (mode 0700 at its top), so nothing can be
// swapped in between the lstat and the chmod.
void openUp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 0700) != 0700) (void)::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
  auto entries = base::readDirSorted(path);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.isDir) openUp(path + "/" + e.name);
  }
}

}  // namespace

base::Status removeUnpacked(const std::string& path) {
  if (base::removeAll(path)) return {};
  openUp(path);
  return base::removeAll(path);
}

base::Result<UnpackDir> UnpackDir::create(const std::string& prefix) {
  auto dir = base::makeTempDir(base::tempDirRoot(), prefix);
  if (!dir) return dir.error();
  return UnpackDir(std::move(*dir));
}

UnpackDir::~UnpackDir() {
  if (!path_.empty()) (void)removeUnpacked(path_);
}

}  // namespace pkg::packager::detail

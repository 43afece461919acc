/*
 * Unpacks package archives into a folder, and reads a package's record by unpacking the whole
 * archive into a temporary folder and decoding the .pkginfo at its top.
 */
#include "pkg/packager/packager.h"

#include "base/fs.h"
#include "base/path.h"
#include "base/tempfile.h"
#include "pkg/unpack/unpack.h"

namespace pkg::packager {

base::Status Packager::Extract(const std::string& archivePath, const std::string& destDir) const {
  if (auto st = base::mkdirAll(destDir, 0755); !st) return base::wrap("failed to create destination directory", st.error());
  return unpack::unpackArchive(archivePath, destDir);
}

base::Result<PkgInfo> Packager::ReadPkgInfo(const std::string& archivePath) const {
  auto tmp = base::TempDir::create(base::tempDirRoot(), "pkginfo-");
  if (!tmp) return base::wrap("failed to create temp directory", tmp.error());
  if (auto st = Extract(archivePath, tmp->path()); !st) return base::wrap("failed to extract archive", st.error());
  // The record is decoded into its own strings before tmp goes out of scope.
  return readPkgInfoFromFile(base::path::join({tmp->path(), ".pkginfo"}));
}

}  // namespace pkg::packager

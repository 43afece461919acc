/*
 * Chooses the tar, zip or rar unpacker from the archive's path and passes its result back
 * unchanged.
 */
#include "pkg/unpack/unpack.h"

#include "pkg/unpack/extract.h"
#include "pkg/unpack/kind.h"

namespace pkg::unpack {

base::Status unpackArchive(const std::string& archivePath, const std::string& destDir) {
  return unpackArchive(archivePath, destDir, UnpackOptions{});
}

base::Status unpackArchive(const std::string& archivePath, const std::string& destDir, const UnpackOptions& options) {
  using detail::Family;
  auto kind = detail::archiveKindOf(archivePath);
  if (!kind) return kind.error();
  switch (kind->family) {
    // The layer goes to untar alone, and unrar gets no writer count because it runs its pool with
    // one.
    case Family::kTar: return detail::untar(archivePath, destDir, kind->layer, options.writers);
    case Family::kZip: return detail::unzip(archivePath, destDir, options.writers);
    case Family::kRar: return detail::unrar(archivePath, destDir);
  }
  // Reached only when family holds none of the values above, as each case returns.
  return base::Error("format unrecognized by filename: " + archivePath);
}

}  // namespace pkg::unpack

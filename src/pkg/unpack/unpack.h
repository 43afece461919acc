// The one archive-unpacking operation; the kind comes from the file name.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace pkg::unpack {

base::Status unpackArchive(const std::string& archivePath, const std::string& destDir);

struct UnpackOptions {
  // Threads writing regular files beside the one reading the archive: 0 as
  // many as the CPUs this process may use allow (a few at most); 1 writes
  // everything on the calling thread, one entry after another.
  size_t writers = 0;
};
base::Status unpackArchive(const std::string& archivePath, const std::string& destDir, const UnpackOptions& options);

}  // namespace pkg::unpack

// The one archive-unpacking operation; the kind comes from the file name.
#pragma once

#include <string>

#include "base/result.h"

namespace pkg::unpack {

base::Status unpackArchive(const std::string& archivePath, const std::string& destDir);

}  // namespace pkg::unpack

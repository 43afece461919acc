// Temporary names beside a destination (base::TempFile makes the files)
// and the link made under one and renamed into place.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pkg::installer::detail {

// The directory part of p as the kernel reads it: everything before the
// last "/" ("." when there is none), without lexical cleaning, so that
// ".." after a linked directory still means what it means on disk.
std::string physicalDir(std::string_view p);

// The stem of temporary names ".pkg-<digits>" in dir, joined without
// cleaning (see physicalDir).
std::string tempStemIn(const std::string& dir);

// Creates a symbolic link with target in dst's directory under a
// temporary name and renames it over dst.
base::Status replaceWithSymlink(const std::string& target, const std::string& dst);

}  // namespace pkg::installer::detail

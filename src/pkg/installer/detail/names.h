// Package names as database directory names.
#pragma once

#include <string_view>

#include "base/result.h"

namespace pkg::installer::detail {

// A package name must be one directory name inside the database: not
// empty, not "." or "..", without "/" and without a NUL byte (which the
// system calls would cut the name at).
base::Status checkPackageName(std::string_view name);

}  // namespace pkg::installer::detail

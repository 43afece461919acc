// Package names as database folder names: the package contract's rule.
#pragma once

#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

using packager::checkPackageName;

}  // namespace pkg::installer::detail

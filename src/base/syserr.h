// System errors in one form everywhere: "op path: reason", the reason being
// strerror's text with a lower-case first letter.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// strerror(errnum) with its first letter in lower case.
std::string errnoReason(int errnum);

// "op path: reason".
Error sysError(std::string_view op, std::string_view path, int errnum);

// "op old new: reason", for rename, symlink, link.
Error sysError2(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum);

}  // namespace base

// Unbuffered standard streams: every piece goes straight to the descriptor,
// so our lines and those of child processes interleave as produced.
#pragma once

#include <string_view>

#include "base/result.h"

namespace base {

// Writes all of s to fd 1 / fd 2; the error reads "write /dev/stdout: reason".
Status writeOut(std::string_view s);
Status writeErr(std::string_view s);

}  // namespace base

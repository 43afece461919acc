/*
 * Binds writeAll to descriptors 1 and 2, with device names for its errors.
 */
#include "base/output.h"

#include "base/fs.h"

namespace base {

Status writeOut(std::string_view s) { return writeAll(1, s, "/dev/stdout"); }
Status writeErr(std::string_view s) { return writeAll(2, s, "/dev/stderr"); }

}  // namespace base

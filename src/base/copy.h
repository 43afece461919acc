// Copying bytes from one descriptor to another.
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// Copies in from its file offset to its end onto out at out's offset; both
// offsets advance by what was copied. A source shorter than the caller
// thought is no error: the copy ends where the source does. copy_file_range
// lets the file system share or copy blocks without passing them through
// us; where it fails (a pipe, a file system that cannot, a cross-device
// pair on an old kernel) a read/write loop carries on from the same
// offsets, so an error names the side that failed: "read SRC: reason" or
// "write DST: reason". Bytes are not looked at on the way: a copy that
// must check them (a checksum) reads them itself.
Status copyBytes(int in, const std::string& src, int out, const std::string& dst);

}  // namespace base

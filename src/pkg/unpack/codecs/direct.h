// The sequential zstd decoders: libzstd's streaming one on the caller's
// thread, and the one the frames path hands over to, decoding into a ring
// it lends from, on a thread of its own past the first mebibyte.
#pragma once

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

base::Result<ReaderPtr> openZstdDirect(ReaderPtr inner);
base::Result<ReaderPtr> openZstdAhead(ReaderPtr inner);

}  // namespace pkg::unpack::codecs::detail

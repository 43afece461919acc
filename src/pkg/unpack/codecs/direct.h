// Layers without their read-ahead thread: the sequential zstd decoder, which
// the frames path runs on one when it hands over.
#pragma once

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

base::Result<ReaderPtr> openZstdDirect(ReaderPtr inner);

}  // namespace pkg::unpack::codecs::detail

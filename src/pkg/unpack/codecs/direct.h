// Layers without their read-ahead thread, so that its gain can be measured.
#pragma once

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

base::Result<ReaderPtr> openZstdDirect(ReaderPtr inner);

}  // namespace pkg::unpack::codecs::detail

// One stream reader per compression layer, stacked over any base::Reader.
// An open function may read the stream header at once (gzip and xz do) and
// fail with the layer's own message; later damage surfaces from read().
// Messages read "<layer>: <what>" ("gzip: checksum mismatch", "xz: unexpected
// EOF"); errors of the inner reader pass through unchanged. Input that ends
// early is an error, never a clean end, and so is an empty input.
#pragma once

#include <memory>

#include "base/io.h"
#include "base/result.h"

namespace pkg::unpack::codecs {

using ReaderPtr = std::unique_ptr<base::Reader>;

base::Result<ReaderPtr> openGzip(ReaderPtr inner);
base::Result<ReaderPtr> openBzip2(ReaderPtr inner);
base::Result<ReaderPtr> openXz(ReaderPtr inner);
base::Result<ReaderPtr> openZstd(ReaderPtr inner);
base::Result<ReaderPtr> openLz4(ReaderPtr inner);
base::Result<ReaderPtr> openSnappy(ReaderPtr inner);
base::Result<ReaderPtr> openBrotli(ReaderPtr inner);
// Raw DEFLATE (no header), as zip entries carry it.
base::Result<ReaderPtr> openDeflateRaw(ReaderPtr inner);

}  // namespace pkg::unpack::codecs

/*
 * Defines the codec openers so that each fails with the same error and reads nothing from its
 * input. A program can link one definition of each, so this cannot be combined with a codec's own
 * source file.
 */
#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs {

namespace {
base::Result<ReaderPtr> notYet() { return base::Error("codec not built yet"); }
}  // namespace

base::Result<ReaderPtr> openGzip(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openBzip2(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openXz(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openZstd(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openLz4(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openSnappy(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openBrotli(ReaderPtr) { return notYet(); }
base::Result<ReaderPtr> openDeflateRaw(ReaderPtr) { return notYet(); }

}  // namespace pkg::unpack::codecs

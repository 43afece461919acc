// One stream reader per compression layer, stacked over any base::Reader.
// An open function may read the stream header at once (gzip and xz do) and
// fail with the layer's own message; later damage surfaces from read().
// Messages read "<layer>: <what>" ("gzip: checksum mismatch", "xz: unexpected
// EOF"); errors of the inner reader pass through unchanged. Input that ends
// early is an error, never a clean end, and so is an empty input.
#pragma once

#include <cstddef>
#include <functional>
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

// The gzip layer for bytes that arrive in pieces (an HTTP body labelled
// Content-Encoding: gzip): the same member, header and trailer code as
// openGzip, fed instead of read, on the caller's thread. It differs from
// openGzip in one point only, decided in finish(): a body of no bytes at
// all is empty content, where a file with no member is "unexpected EOF".
class GzipPush {
 public:
  // Receives decoded bytes, at most 32 KiB at a time.
  using Output = std::function<base::Status(const char*, size_t)>;

  GzipPush();
  ~GzipPush();
  GzipPush(const GzipPush&) = delete;
  GzipPush& operator=(const GzipPush&) = delete;

  // Decodes what it can of the next piece; the rest waits for the next one.
  // Fails with "gzip: ..." or with out's error, and from then on always.
  base::Status feed(const char* data, size_t n, const Output& out);
  // The body has ended: passes on what is still held and fails when the
  // body ended inside a member.
  base::Status finish(const Output& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pkg::unpack::codecs

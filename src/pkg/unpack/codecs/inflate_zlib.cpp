/*
 * Decodes raw DEFLATE with zlib behind the Inflater interface. The z_stream persists across run()
 * calls, while the buffer pointers are set anew each time and progress is the drop in the avail
 * counts.
 */
#include <zlib.h>

#include <climits>

#include "pkg/unpack/codecs/inflate.h"

namespace pkg::unpack::codecs::detail {

namespace {

class ZlibInflater : public Inflater {
 public:
  // Negative window bits mean no zlib header or trailer; 15 gives a 32 KiB window. A failed init
  // is kept in ok_ and reported by run().
  ZlibInflater() { ok_ = inflateInit2(&zs_, -15) == Z_OK; }
  ~ZlibInflater() override {
    if (ok_) inflateEnd(&zs_);
  }

  base::Result<Step> run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) override {
    if (!ok_) return base::Error("out of memory");
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = uInt(inLen > UINT_MAX ? UINT_MAX : inLen);
    zs_.next_out = out;
    zs_.avail_out = uInt(outLen > UINT_MAX ? UINT_MAX : outLen);
    uInt inBefore = zs_.avail_in, outBefore = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    Step s;
    s.consumed = inBefore - zs_.avail_in;
    s.produced = outBefore - zs_.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        // giveBack stays 0, since zlib leaves input after the stream in avail_in.
        s.done = true;
        return s;
      case Z_OK:
      // This means no progress was possible, which is not fatal; callers judge by the counts.
      case Z_BUF_ERROR:
        return s;
      case Z_MEM_ERROR:
        return base::Error("out of memory");
      default:
        return base::Error(zs_.msg != nullptr ? zs_.msg : "invalid data");
    }
  }

  void reset() override {
    if (ok_) inflateReset(&zs_);
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Inflater> makeZlibInflater() { return std::make_unique<ZlibInflater>(); }

}  // namespace pkg::unpack::codecs::detail

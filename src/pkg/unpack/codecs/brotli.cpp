// One brotli stream (RFC 7932), through libbrotlidec.
#include <brotli/decode.h>

#include "base/buffered_input.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/readahead.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "brotli";

base::Error err(const char* what) { return detail::codecError(kName, what); }

class BrotliReader : public base::Reader {
 public:
  // Creating the decoder gives null when memory runs out; a constructor cannot return that error,
  // so read() reports it.
  explicit BrotliReader(ReaderPtr inner)
      : in_(std::move(inner)), st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliReader() override {
    if (st_ != nullptr) BrotliDecoderDestroyInstance(st_);
  }

  // Returns as soon as some bytes are decoded, and 0 for n > 0 only once the stream has ended and
  // the input is found to end with it.
  base::Result<size_t> read(char* buf, size_t n) override {
    if (st_ == nullptr) return err("out of memory");
    while (n > 0) {
      if (ended_) {
        // Bytes after the stream are not part of it.
        auto end = in_.atEnd();
        if (!end) return end.error();
        if (!*end) return err("trailing data after stream");
        return size_t{0};
      }
      auto f = in_.fill();
      if (!f) return f.error();
      // At the end of the input the decoder still runs, with no bytes, as it may hold output not
      // yet passed on.
      size_t availIn = *f ? in_.avail() : 0;
      const uint8_t* nextIn = in_.data();
      size_t availOut = n;
      auto* nextOut = reinterpret_cast<uint8_t*>(buf);
      BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(st_, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      // Consumes only what the decoder took, so bytes after the stream stay visible to the
      // trailing data check.
      if (*f) in_.consume(in_.avail() - availIn);
      size_t produced = n - availOut;
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        int code = BrotliDecoderGetErrorCode(st_);
        // Error codes are negative, so the allocation range runs downwards from CONTEXT_MODES to
        // BLOCK_TYPE_TREES.
        bool alloc = code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
                     code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES;
        return err(alloc ? "out of memory" : "data is corrupt");
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
      // Output goes out before the EOF check, so data decoded from a truncated stream is delivered
      // first and the next call fails.
      if (produced > 0) return produced;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !*f) return err("unexpected EOF");
    }
    return size_t{0};
  }

 private:
  base::BufferedInput in_;
  BrotliDecoderState* st_;
  bool ended_ = false;
};

}  // namespace

base::Result<ReaderPtr> openBrotli(ReaderPtr inner) {
  return detail::decodeAhead(std::make_unique<BrotliReader>(std::move(inner)));
}

}  // namespace pkg::unpack::codecs

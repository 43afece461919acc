/*
 * Decodes raw DEFLATE with ISA-L behind the Inflater interface, and supplies the engine from
 * makeInflater() and the CRC-32. Each run() points the lasting inflate_state at the caller's
 * buffers and works out progress from the counts left over. That state carries over between calls,
 * so an instance serves one stream at a time and needs reset() before the next.
 */
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <climits>

#include "pkg/unpack/codecs/inflate.h"

namespace pkg::unpack::codecs::detail {

namespace {

class IsalInflater : public Inflater {
 public:
  IsalInflater() : st_(std::make_unique<inflate_state>()) { isal_inflate_init(st_.get()); }

  base::Result<Step> run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) override {
    Step s;
    // A call after the end touches no buffer and reports giveBack 0, so surplus bytes are handed
    // back only once.
    if (st_->block_state == ISAL_BLOCK_FINISH) {
      s.done = true;
      return s;
    }
    st_->next_in = const_cast<uint8_t*>(in);
    // The engine's counts are 32 bits wide; a longer buffer is used in part, and consumed tells
    // the caller how far it got.
    st_->avail_in = uint32_t(inLen > UINT32_MAX ? UINT32_MAX : inLen);
    st_->next_out = out;
    st_->avail_out = uint32_t(outLen > UINT32_MAX ? UINT32_MAX : outLen);
    uint32_t inBefore = st_->avail_in, outBefore = st_->avail_out;
    int rc = isal_inflate(st_.get());
    s.consumed = inBefore - st_->avail_in;
    s.produced = outBefore - st_->avail_out;
    switch (rc) {
      case ISAL_DECOMP_OK:
      case ISAL_END_INPUT:
      case ISAL_OUT_OVERFLOW:
        break;
      case ISAL_INVALID_BLOCK:
        return base::Error("invalid block");
      case ISAL_INVALID_SYMBOL:
        return base::Error("invalid symbol");
      case ISAL_INVALID_LOOKBACK:
        return base::Error("invalid distance too far back");
      default:
        return base::Error("invalid data");
    }
    s.done = st_->block_state == ISAL_BLOCK_FINISH;
    // The engine reads ahead into its bit buffer and, for short inputs, into
    // its own copy of the input; what is left there at the end is not part
    // of the stream.
    if (s.done) s.giveBack = size_t(st_->read_in_length / 8) + size_t(st_->tmp_in_size);
    return s;
  }

  void reset() override { isal_inflate_reset(st_.get()); }

 private:
  std::unique_ptr<inflate_state> st_;
};

}  // namespace

std::unique_ptr<Inflater> makeIsalInflater() { return std::make_unique<IsalInflater>(); }

std::unique_ptr<Inflater> makeInflater() { return makeIsalInflater(); }

uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) { return crc32_gzip_refl(crc, p, n); }

}  // namespace pkg::unpack::codecs::detail

// Raw DEFLATE decoding behind one small interface, so that gzip and zip
// share it and the engine can be chosen by measurement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace pkg::unpack::codecs::detail {

class Inflater {
 public:
  static constexpr size_t kMaxGiveBack = 512;

  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    // The final block has ended.
    bool done = false;
    // At the end: how many of the bytes consumed so far (in this call or
    // earlier ones, at most kMaxGiveBack) lie after the stream.
    size_t giveBack = 0;
  };

  virtual ~Inflater() = default;
  // Errors are bare descriptions ("invalid block type"); callers add their
  // layer's name.
  virtual base::Result<Step> run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) = 0;
  // Starts a new stream.
  virtual void reset() = 0;
};

std::unique_ptr<Inflater> makeZlibInflater();
std::unique_ptr<Inflater> makeIsalInflater();
// The engine the layers use (the faster one on the benchmark).
std::unique_ptr<Inflater> makeInflater();

// CRC-32 (IEEE, reflected) as gzip and zip use it.
uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n);

}  // namespace pkg::unpack::codecs::detail

// XXH32 with seed 0, the checksum of LZ4 frames (header, blocks, content).
// liblz4 keeps its own copy private, so the layer carries one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pkg::unpack::codecs::detail {

class Xxh32 {
 public:
  // The digest of n bytes at once.
  static uint32_t of(const void* data, size_t n);

  void update(const void* data, size_t n);
  uint32_t digest() const;

 private:
  uint32_t acc_[4] = {0x9E3779B1u + 0x85EBCA77u, 0x85EBCA77u, 0, 0u - 0x9E3779B1u};
  uint64_t total_ = 0;
  uint8_t tail_[16] = {};  // bytes short of a whole stripe
  size_t tailSize_ = 0;
};

}  // namespace pkg::unpack::codecs::detail

/*
 * Computes XXH32, the checksum lz4 frames carry, either over one buffer with of() or piece by
 * piece with update() and digest(). Both run whole 16-byte stripes through four lanes and leave
 * the 0 to 15 bytes after them to finish(). Between updates those bytes wait in tail_, so the
 * digest does not depend on how the input was split.
 */
#include "pkg/unpack/codecs/lz4_xxh32.h"

#include <algorithm>
#include <cstring>

#include "base/fdio.h"

namespace pkg::unpack::codecs::detail {

namespace {

constexpr uint32_t kP1 = 0x9E3779B1u, kP2 = 0x85EBCA77u, kP3 = 0xC2B2AE3Du, kP4 = 0x27D4EB2Fu, kP5 = 0x165667B1u;

constexpr uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t round(uint32_t acc, uint32_t lane) {
  acc = rotl(acc + lane * kP2, 13);
  // Kept in a register: compilers would otherwise put the four lanes in
  // one SSE2 register, which has no 32-bit multiply, at half the speed.
  __asm__("" : "+r"(acc));
  return acc * kP1;
}

// Whole 16-byte stripes; returns the bytes taken.
size_t stripes(uint32_t acc[4], const uint8_t* p, size_t n) {
  uint32_t a = acc[0], b = acc[1], c = acc[2], d = acc[3];
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a = round(a, base::le32(p + i));
    b = round(b, base::le32(p + i + 4));
    c = round(c, base::le32(p + i + 8));
    d = round(d, base::le32(p + i + 12));
  }
  acc[0] = a, acc[1] = b, acc[2] = c, acc[3] = d;
  return i;
}

uint32_t finish(const uint32_t acc[4], uint64_t total, const uint8_t* tail, size_t n) {
  // Under 16 bytes in all, no stripe has run, so acc[2] still holds its starting value.
  uint32_t h = total >= 16 ? rotl(acc[0], 1) + rotl(acc[1], 7) + rotl(acc[2], 12) + rotl(acc[3], 18) : acc[2] + kP5;
  h += uint32_t(total);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) h = rotl(h + base::le32(tail + i) * kP3, 17) * kP4;
  for (; i < n; i++) h = rotl(h + tail[i] * kP5, 11) * kP1;
  h ^= h >> 15;
  h *= kP2;
  h ^= h >> 13;
  h *= kP3;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t Xxh32::of(const void* data, size_t n) {
  Xxh32 x;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t k = stripes(x.acc_, p, n);
  return finish(x.acc_, n, p + k, n - k);
}

void Xxh32::update(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += n;
  // With 10 bytes held and 20 new ones, 6 complete the held stripe and the other 14 become the new
  // tail.
  if (tailSize_ > 0) {
    size_t k = std::min(n, sizeof tail_ - tailSize_);
    std::memcpy(tail_ + tailSize_, p, k);
    tailSize_ += k;
    p += k;
    n -= k;
    if (tailSize_ < sizeof tail_) return;
    stripes(acc_, tail_, sizeof tail_);
    tailSize_ = 0;
  }
  size_t k = stripes(acc_, p, n);
  std::memcpy(tail_, p + k, n - k);
  tailSize_ = n - k;
}

// Reads the state without changing it, so updates may go on afterwards.
uint32_t Xxh32::digest() const { return finish(acc_, total_, tail_, tailSize_); }

}  // namespace pkg::unpack::codecs::detail

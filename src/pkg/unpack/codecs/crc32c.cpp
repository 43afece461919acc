/*
 * Computes CRC-32C over a byte range, with SSE4.2 instructions where an x86-64 CPU has them and a
 * 256-entry table otherwise. Both paths start from all ones and invert the result, so they agree
 * on the same bytes and give 0 for an empty range.
 */
#include "pkg/unpack/codecs/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace pkg::unpack::codecs::detail {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kTable = makeTable();

// Works on the raw register; crc32cPortable does the inversion before and after.
uint32_t crcTable(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--) crc = kTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcSse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    // memcpy allows an unaligned p. For n = 20 this loop takes two words and the tail loop the
    // last 4 bytes.
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  uint32_t c32 = uint32_t(c);
  for (; n > 0; n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool haveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t crc32c(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (haveSse42()) return ~crcSse42(~0u, p, n);
#endif
  return crc32cPortable(p, n);
}

uint32_t crc32cPortable(const uint8_t* p, size_t n) { return ~crcTable(~0u, p, n); }

}  // namespace pkg::unpack::codecs::detail

#include "pkg/unpack/codecs/bzip2_bits.h"

#include <algorithm>
#include <array>

namespace pkg::unpack::codecs::detail {

namespace {

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

// Which 16-bit values the second and third byte of a magic take at each of
// the eight bit offsets within its first byte: a cheap test before the
// whole one. These two bytes lie wholly inside the magic at every offset.
struct Filter {
  std::array<uint64_t, 1024> bits{};
  Filter() {
    for (uint64_t m : {kBzip2BlockMagic, kBzip2EndMagic}) {
      for (unsigned s = 0; s < 8; s++) {
        const unsigned key = unsigned(m >> (24 + s)) & 0xFFFF;
        bits[key >> 6] |= uint64_t{1} << (key & 63);
      }
    }
  }
  bool maybe(unsigned key) const { return (bits[key >> 6] >> (key & 63)) & 1; }
};

const Filter& filter() {
  static const Filter f;
  return f;
}

struct CrcTable {
  std::array<uint32_t, 256> t{};
  CrcTable() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
  }
};

}  // namespace

uint64_t readBits(const uint8_t* p, uint64_t at, unsigned n) {
  uint64_t v = 0;
  while (n > 0) {
    const unsigned off = unsigned(at & 7);
    const unsigned take = std::min(8 - off, n);
    const unsigned byte = p[at >> 3];
    v = (v << take) | ((byte >> (8 - off - take)) & ((1u << take) - 1));
    at += take;
    n -= take;
  }
  return v;
}

void findBzip2Marks(const uint8_t* p, size_t n, uint64_t fromBit, uint64_t toBit, std::vector<Bzip2Mark>& out) {
  if (n < 6 || toBit <= fromBit) return;
  const Filter& f = filter();
  // A magic starting in byte q reaches byte q + 6 at most (q + 5 when it
  // starts on the byte's first bit).
  for (uint64_t q = fromBit >> 3; q * 8 < toBit && q + 5 < n; q++) {
    if (!f.maybe((unsigned(p[q + 1]) << 8) | p[q + 2])) continue;
    for (unsigned s = 0; s < 8; s++) {
      const uint64_t b = q * 8 + s;
      if (b < fromBit || b >= toBit || b + 48 > uint64_t(n) * 8) continue;
      const uint64_t v = readBits(p, b, 48) & kMask48;
      if (v == kBzip2BlockMagic) out.push_back({b, false});
      if (v == kBzip2EndMagic) out.push_back({b, true});
    }
  }
}

void BitWriter::put(uint64_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) {
    if ((bits_ & 7) == 0) out_.push_back('\0');
    if ((value >> i) & 1) out_.back() = char(uint8_t(out_.back()) | (0x80 >> (bits_ & 7)));
    bits_++;
  }
}

void BitWriter::putBits(const uint8_t* p, uint64_t from, uint64_t to) {
  // Bit by bit until this side is on a byte boundary, then a byte at a time.
  while (from < to && (bits_ & 7) != 0) {
    put(readBits(p, from, 1), 1);
    from++;
  }
  const uint64_t whole = (to - from) / 8;
  if (whole > 0) {
    const size_t at = out_.size();
    out_.resize(at + whole);
    const unsigned r = unsigned(from & 7);
    const uint8_t* src = p + (from >> 3);
    char* dst = out_.data() + at;
    if (r == 0) {
      for (uint64_t i = 0; i < whole; i++) dst[i] = char(src[i]);
    } else {
      for (uint64_t i = 0; i < whole; i++) dst[i] = char(uint8_t((src[i] << r) | (src[i + 1] >> (8 - r))));
    }
    bits_ += whole * 8;
    from += whole * 8;
  }
  if (from < to) put(readBits(p, from, unsigned(to - from)), unsigned(to - from));
}

uint32_t bzip2Crc(const uint8_t* p, size_t n) {
  static const CrcTable table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = (c << 8) ^ table.t[(c >> 24) ^ p[i]];
  return ~c;
}

}  // namespace pkg::unpack::codecs::detail

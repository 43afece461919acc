// Bit-level work on bzip2 streams: a stream's blocks and its end are each
// opened by a 48-bit magic at any bit offset, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pkg::unpack::codecs::detail {

inline constexpr uint64_t kBzip2BlockMagic = 0x314159265359;
inline constexpr uint64_t kBzip2EndMagic = 0x177245385090;

struct Bzip2Mark {
  uint64_t bit;  // offset of the magic's first bit
  bool end;      // the end-of-stream magic, else a block's
};

// Appends the magics starting at bit offsets from fromBit up to, not
// including, toBit, in order. Reads only p[0 .. n): a magic must lie whole
// within it, so toBit may reach 8 * n - 47 at most.
void findBzip2Marks(const uint8_t* p, size_t n, uint64_t fromBit, uint64_t toBit, std::vector<Bzip2Mark>& out);

// n <= 64 bits at bit offset at.
uint64_t readBits(const uint8_t* p, uint64_t at, unsigned n);

// Bits appended one field at a time, most significant first.
class BitWriter {
 public:
  void put(uint64_t value, unsigned n);
  void putBits(const uint8_t* p, uint64_t fromBit, uint64_t toBit);
  uint64_t bits() const { return bits_; }
  // The bytes, the last padded with zeros.
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  uint64_t bits_ = 0;
};

// The block checksum bzip2 uses (CRC-32, MSB first) over data.
uint32_t bzip2Crc(const uint8_t* p, size_t n);

}  // namespace pkg::unpack::codecs::detail

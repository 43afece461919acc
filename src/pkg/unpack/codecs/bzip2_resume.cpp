#include "pkg/unpack/codecs/bzip2_resume.h"

#include <bzlib.h>

#include <string>

#include "pkg/unpack/codecs/errors.h"

namespace pkg::unpack::codecs::detail {

namespace {

// Four bytes that, after prefix, bring the checksum to want: the checksum
// is affine in them over GF(2), so a 32 by 32 system gives them.
std::string forceCrc(const std::string& prefix, uint32_t want) {
  auto crcWith = [&](uint32_t tail) {
    std::string d = prefix;
    for (int i = 3; i >= 0; i--) d.push_back(char(tail >> (8 * i)));
    return bzip2Crc(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  };
  const uint32_t base = crcWith(0);
  // Rows: the change each tail bit makes, with that bit recorded beside it.
  uint32_t col[32], tag[32];
  for (int i = 0; i < 32; i++) {
    col[i] = crcWith(uint32_t{1} << i) ^ base;
    tag[i] = uint32_t{1} << i;
  }
  // Gaussian elimination: afterwards row r has leading bit 31 - r.
  for (int r = 0; r < 32; r++) {
    const uint32_t bit = uint32_t{1} << (31 - r);
    for (int k = r; k < 32; k++) {
      if (col[k] & bit) {
        std::swap(col[k], col[r]);
        std::swap(tag[k], tag[r]);
        break;
      }
    }
    for (int k = 0; k < 32; k++) {
      if (k != r && (col[k] & bit)) {
        col[k] ^= col[r];
        tag[k] ^= tag[r];
      }
    }
  }
  uint32_t need = want ^ base, tail = 0;
  for (int r = 0; r < 32; r++) {
    if (need & (uint32_t{1} << (31 - r))) tail ^= tag[r];
  }
  std::string d = prefix;
  for (int i = 3; i >= 0; i--) d.push_back(char(tail >> (8 * i)));
  return d;
}

}  // namespace

base::Result<Bzip2ResumeHead> bzip2ResumeHead(char level, uint32_t combined, unsigned bitOffset) {
  // Different fillers give blocks of different lengths; one of them ends at
  // the wanted offset.
  for (unsigned n = 0; n < 256; n++) {
    std::string filler;
    for (unsigned i = 0; i < n; i++) filler.push_back(char('a' + (i * 7 + n) % 26));
    std::string data = forceCrc(filler, combined);
    char packed[1024];
    unsigned packedLen = sizeof packed;
    if (BZ2_bzBuffToBuffCompress(packed, &packedLen, data.data(), unsigned(data.size()), 1, 0, 0) != BZ_OK) {
      return codecError("bzip2", "out of memory");
    }
    // The block runs from the header to the end magic, which is followed by
    // the stream checksum (the block's own) and up to seven bits of padding.
    const auto* p = reinterpret_cast<const uint8_t*>(packed);
    const uint64_t total = uint64_t(packedLen) * 8;
    for (unsigned pad = 0; pad < 8; pad++) {
      const uint64_t end = total - 80 - pad;
      if (readBits(p, end, 48) != kBzip2EndMagic || readBits(p, end + 48, 32) != combined) continue;
      if (end % 8 != bitOffset) break;
      Bzip2ResumeHead head{{}, data.size()};
      head.bits.put(uint64_t('B') << 24 | uint64_t('Z') << 16 | uint64_t('h') << 8 | uint8_t(level), 32);
      head.bits.putBits(p, 32, end);
      return head;
    }
  }
  return codecError("bzip2", "decoder stalled");
}

}  // namespace pkg::unpack::codecs::detail

/*
 * Turns a string held in memory into one complete compressed stream. The library-backed functions
 * share one shape: size the output for the worst case, compress in one call, check the result,
 * then shrink the string to the bytes written. Snappy framing is instead assembled here chunk by
 * chunk, each data chunk carrying a checksum of its uncompressed bytes. No state is kept between
 * calls.
 */
#include "support/compress.h"

#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace testsupport {

namespace {

std::string deflateWith(const std::string& data, int level, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  // With all input given and room for the worst case, one call must reach the end; Z_OK here would
  // mean that the output space ran out.
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

// 31 is 15 + 16: a 32 KiB window, plus the 16 that asks zlib for a gzip header and trailer.
std::string gzipOf(const std::string& data, int level) { return deflateWith(data, level, 31); }
// The negative value keeps that window but drops header and trailer.
std::string deflateRawOf(const std::string& data, int level) { return deflateWith(data, level, -15); }

std::string bzip2Of(const std::string& data) {
  // Leaves room for incompressible data: 10000 bytes give 10000 + 100 + 600 = 10700. len goes in
  // as the capacity and comes back as the size written.
  unsigned len = unsigned(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               unsigned(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  out.resize(len);
  return out;
}

std::string xzOf(const std::string& data, lzma_check check, uint32_t dictSize) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  // Must follow the preset, which fills in a dictionary size of its own.
  opt.dict_size = dictSize;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream zs = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&zs, filters, check) != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  zs.next_in = reinterpret_cast<const uint8_t*>(data.data());
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<uint8_t*>(out.data());
  zs.avail_out = out.size();
  if (lzma_code(&zs, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  out.resize(zs.total_out);
  lzma_end(&zs);
  return out;
}

std::string zstdOf(const std::string& data, bool checksum, bool sized) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // The one-call API knows the size and would record it by default, so leaving it out takes an
  // explicit 0.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, sized ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  // Freed before the check, so that the throw does not leak the context.
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2");
  out.resize(n);
  return out;
}

std::string lz4FrameOf(const std::string& data, bool blockChecksum, bool contentChecksum) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockChecksumFlag = blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentChecksumFlag =
      contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) throw std::runtime_error("LZ4F_compressFrame");
  out.resize(n);
  return out;
}

std::string brotliOf(const std::string& data) {
  size_t n = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(n + 16, '\0');
  n = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress");
  }
  out.resize(n);
  return out;
}

std::string snappyMaskedCrc(const std::string& data) {
  uint32_t crc = ~0u;  // bit by bit, independent of the reader's own tables
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
  }
  crc = ~crc;
  // Rotates right by 15 bits, then adds modulo 2^32. Empty input leaves crc at 0, giving the bytes
  // D8 EA 82 A2.
  uint32_t m = ((crc >> 15) | (crc << 17)) + 0xa282ead8;
  return std::string{char(m), char(m >> 8), char(m >> 16), char(m >> 24)};
}

std::string snappyChunk(uint8_t type, const std::string& body) {
  size_t n = body.size();
  // The length counts the body alone, low byte first: 300 bytes give 2C 01 00. It has 24 bits, so
  // a body must stay below 16 MiB.
  return std::string{char(type), char(n), char(n >> 8), char(n >> 16)} + body;
}

// chunk must be above 0, or pos would never advance. Empty data yields the identifier alone.
std::string snappyFrameOf(const std::string& data, size_t chunk) {
  std::string out = snappyChunk(0xff, "sNaPpY");
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    std::string part = data.substr(pos, chunk);
    std::string comp;
    snappy::Compress(part.data(), part.size(), &comp);
    // A tie is stored uncompressed.
    if (comp.size() < part.size()) {
      out += snappyChunk(0x00, snappyMaskedCrc(part) + comp);
    } else {
      out += snappyChunk(0x01, snappyMaskedCrc(part) + part);
    }
  }
  return out;
}

}  // namespace testsupport

// Reference decoders straight over the libraries' own streaming APIs, for
// a differential check of the layers: on the same bytes both must succeed
// with the same output, or both fail.
#pragma once

#include <brotli/decode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>

namespace fuzz {

enum class Outcome { kOk, kFailed, kBounded };

inline const char* outcomeName(Outcome o) {
  return o == Outcome::kOk ? "ok" : o == Outcome::kFailed ? "failed" : "bounded";
}

// gzip members one after another; anything after a member must be another.
inline Outcome referenceGzip(const uint8_t* d, size_t n, std::string& out, size_t limit) {
  if (n == 0) return Outcome::kFailed;
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return Outcome::kFailed;
  z.next_in = const_cast<Bytef*>(d);
  z.avail_in = static_cast<uInt>(n);
  Outcome result = Outcome::kFailed;
  char buf[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > limit) {
      result = Outcome::kBounded;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) {
        result = Outcome::kOk;
        break;
      }
      inflateReset(&z);
      continue;
    }
    if (rc != Z_OK) break;  // damage, or Z_BUF_ERROR: the input ended early
  }
  inflateEnd(&z);
  return result;
}

// bzip2 streams one after another.
inline Outcome referenceBzip2(const uint8_t* d, size_t n, std::string& out, size_t limit) {
  if (n == 0) return Outcome::kFailed;
  size_t pos = 0;
  char buf[65536];
  while (pos < n) {
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Outcome::kFailed;
    b.next_in = const_cast<char*>(reinterpret_cast<const char*>(d + pos));
    b.avail_in = static_cast<unsigned>(n - pos);
    int rc;
    do {
      b.next_out = buf;
      b.avail_out = sizeof buf;
      rc = BZ2_bzDecompress(&b);
      out.append(buf, sizeof buf - b.avail_out);
      if (out.size() > limit) {
        BZ2_bzDecompressEnd(&b);
        return Outcome::kBounded;
      }
      // No progress with input left means the stream was cut.
      if (rc == BZ_OK && b.avail_in == 0 && b.avail_out != 0) rc = BZ_UNEXPECTED_EOF;
    } while (rc == BZ_OK);
    pos = n - b.avail_in;
    BZ2_bzDecompressEnd(&b);
    if (rc != BZ_STREAM_END) return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// xz streams, concatenated (padding included), unknown checks refused.
inline Outcome referenceXz(const uint8_t* d, size_t n, std::string& out, size_t limit) {
  if (n == 0) return Outcome::kFailed;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK) != LZMA_OK)
    return Outcome::kFailed;
  s.next_in = d;
  s.avail_in = n;
  Outcome result = Outcome::kFailed;
  uint8_t buf[65536];
  for (;;) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - s.avail_out);
    if (out.size() > limit) {
      result = Outcome::kBounded;
      break;
    }
    if (rc == LZMA_STREAM_END) {
      result = Outcome::kOk;
      break;
    }
    if (rc != LZMA_OK) break;
  }
  lzma_end(&s);
  return result;
}

// zstd frames and skippable frames, the window at most 512 MiB.
inline Outcome referenceZstd(const uint8_t* d, size_t n, std::string& out, size_t limit) {
  if (n == 0) return Outcome::kFailed;
  ZSTD_DCtx* z = ZSTD_createDCtx();
  if (z == nullptr) return Outcome::kFailed;
  ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, 29);
  ZSTD_inBuffer in{d, n, 0};
  Outcome result = Outcome::kFailed;
  char buf[65536];
  size_t rc = 1;
  for (;;) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(z, &o, &in);
    if (ZSTD_isError(rc)) break;
    out.append(buf, o.pos);
    if (out.size() > limit) {
      result = Outcome::kBounded;
      break;
    }
    if (in.pos == in.size && o.pos < o.size) {
      // All input taken and the output not full: done if a frame just ended.
      if (rc == 0) result = Outcome::kOk;
      break;
    }
  }
  ZSTD_freeDCtx(z);
  return result;
}

// One brotli stream, nothing after it.
inline Outcome referenceBrotli(const uint8_t* d, size_t n, std::string& out, size_t limit) {
  BrotliDecoderState* b = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (b == nullptr) return Outcome::kFailed;
  size_t availIn = n;
  const uint8_t* nextIn = d;
  Outcome result = Outcome::kFailed;
  uint8_t buf[65536];
  for (;;) {
    size_t availOut = sizeof buf;
    uint8_t* nextOut = buf;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(b, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
    if (out.size() > limit) {
      result = Outcome::kBounded;
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (availIn == 0) result = Outcome::kOk;
      break;
    }
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;  // damage, or the input ended early
  }
  BrotliDecoderDestroyInstance(b);
  return result;
}

}  // namespace fuzz

// The test-side compressors: fixtures made at test time by the libraries'
// own encoders, one function per format. Each throws when its library fails.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// One gzip member, or (raw) a bare DEFLATE stream, by zlib.
std::string gzipOf(const std::string& data, int level = 6);
std::string deflateRawOf(const std::string& data, int level = 6);
// One bzip2 stream, level 9.
std::string bzip2Of(const std::string& data);
// One xz stream, LZMA2 preset 6 with the given dictionary.
std::string xzOf(const std::string& data, lzma_check check = LZMA_CHECK_CRC64, uint32_t dictSize = 1 << 20);
// sized = false leaves the content size out of the frame header, as
// streaming encoders (tar --zstd) do.
std::string zstdOf(const std::string& data, bool checksum = true, bool sized = true);
// One LZ4 frame of 64 KiB blocks.
std::string lz4FrameOf(const std::string& data, bool blockChecksum = false, bool contentChecksum = true);
std::string brotliOf(const std::string& data);
// Snappy framing: the stream identifier, then one chunk per `chunk` bytes,
// compressed where that is smaller.
std::string snappyFrameOf(const std::string& data, size_t chunk = 65536);
// One framing chunk: type, 24-bit length, body.
std::string snappyChunk(uint8_t type, const std::string& body);
// The masked CRC-32C of the framing format, little-endian, computed bit by
// bit so that it does not share the reader's tables.
std::string snappyMaskedCrc(const std::string& data);

}  // namespace testsupport

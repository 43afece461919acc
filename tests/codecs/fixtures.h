// Streams for the layer tests, made at test time: the shared compressors of
// support/compress.h, the fixtures only these tests need (xz blocks and
// dictionary properties, the lz4 legacy format), the command-line tools,
// and readers to feed them.
#pragma once

#include <lzma.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "support/compress.h"
#include "support/streams.h"

namespace codecstest {

using testsupport::brotliOf;
using testsupport::bzip2Of;
using testsupport::deflateRawOf;
using testsupport::gzipOf;
using testsupport::lz4FrameOf;
using testsupport::MemReader;
using testsupport::snappyChunk;
using testsupport::snappyFrameOf;
using testsupport::snappyMaskedCrc;
using testsupport::xzOf;
using testsupport::zstdOf;

std::unique_ptr<base::Reader> mem(std::string data, size_t chunk = SIZE_MAX);

using Opener = base::Result<std::unique_ptr<base::Reader>> (*)(std::unique_ptr<base::Reader>);

// Opens and reads to the end with reads of bufSize bytes; the error of
// either step.
base::Result<std::string> decode(Opener open, std::string data, size_t bufSize = 64 * 1024,
                                 size_t chunk = SIZE_MAX);

// What a reader gave before it failed (or ended), and how it ended.
struct Partial {
  std::string out;
  std::string error;  // empty when it ended cleanly
};
// Reads an opened layer to its end or first error, 50000 bytes at a time.
Partial decodePartial(base::Result<std::unique_ptr<base::Reader>> opened);

// Varied sample data: text, runs and pseudo-random bytes.
std::string sample(size_t n, unsigned seed = 1);

// Blocks of blockSize that record their sizes, as threaded compressors
// write them.
std::string xzBlocksOf(const std::string& data, uint64_t blockSize, lzma_check check = LZMA_CHECK_CRC64);
struct XzBlock {
  size_t headerAt;  // offset of the block header in the file
  size_t headerSize;
  uint64_t uncompressedSize;
};
// The blocks of the first stream of a file whose blocks record their sizes.
std::vector<XzBlock> xzBlocks(const std::string& xz);
// Rewrites the LZMA2 dictionary property of the block header at headerAt
// and its CRC: the decoder decides on the header alone.
std::string xzWithDictProperty(std::string xz, uint8_t prop, size_t headerAt = LZMA_STREAM_HEADER_SIZE);
std::string lz4LegacyOf(const std::string& data);

// Runs a command-line tool with input on standard input and returns its
// standard output; nothing when the tool is missing or fails.
std::optional<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& input);

}  // namespace codecstest

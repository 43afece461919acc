/*
 * Makes and takes apart compressed test data, and drives readers over it from memory. Some data is
 * packed through liblzma and LZ4 directly, some by real tools run on temporary files. Block
 * positions found in an xz file let tests damage or rewrite a chosen block. The read loops treat a
 * read of 0 bytes as the end, and differ in what they keep when a read fails.
 */
#include "fixtures.h"

#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/files.h"
#include "support/run.h"

namespace codecstest {

std::unique_ptr<base::Reader> mem(std::string data, size_t chunk) {
  return std::make_unique<MemReader>(std::move(data), chunk);
}

// An error from opening or reading replaces the whole result, and output read so far is dropped;
// decodePartial() keeps it. bufSize must be at least 1, as a read into no space could only look
// like the end.
base::Result<std::string> decode(Opener open, std::string data, size_t bufSize, size_t chunk) {
  auto r = open(mem(std::move(data), chunk));
  if (!r) return r.error();
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = (*r)->read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Mixes runs of one letter, random bytes and repeated words, so that compressors meet both
// repetitive and incompressible parts. Half of the draws choose words. The last addition may
// overshoot n, and resize() trims it.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const char* words[] = {"tar ", "archive ", "package ", "build ", "\n", "recipe = \"x\"\n"};
  while (s.size() < n) {
    switch (rng() % 4) {
      case 0:
        s.append(size_t(rng() % 300), char('a' + rng() % 26));
        break;
      case 1:
        for (int i = rng() % 64; i > 0; i--) s.push_back(char(rng()));
        break;
      default:
        for (int i = rng() % 20; i > 0; i--) s.append(words[rng() % 6]);
    }
  }
  s.resize(n);
  return s;
}

// Uses the threaded encoder because it records sizes in the block headers, which xzBlocks() needs.
std::string xzBlocksOf(const std::string& data, uint64_t blockSize, lzma_check check) {
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = blockSize;
  mt.preset = 1;
  mt.check = check;
  lzma_stream zs = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&zs, &mt) != LZMA_OK) throw std::runtime_error("lzma mt encoder");
  // Room for the whole result at once, with 64 bytes more per block: 200000 bytes in blocks of
  // 65536 add 4 * 64 = 256.
  std::string out(lzma_stream_buffer_bound(data.size()) + (data.size() / blockSize + 1) * 64, '\0');
  zs.next_in = reinterpret_cast<const uint8_t*>(data.data());
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<uint8_t*>(out.data());
  zs.avail_out = out.size();
  lzma_ret rc;
  // All input and output space is set beforehand, so the loop only calls again until the encoder
  // ends. Running out of space would end it with another code and throw below.
  while ((rc = lzma_code(&zs, LZMA_FINISH)) == LZMA_OK) {
  }
  if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  out.resize(zs.total_out);
  lzma_end(&zs);
  return out;
}

// Walks the blocks by the sizes in their headers, without decompressing. It expects one stream and
// throws if a header lacks the compressed size.
std::vector<XzBlock> xzBlocks(const std::string& xz) {
  auto* p = reinterpret_cast<const uint8_t*>(xz.data());
  lzma_stream_flags flags;
  if (lzma_stream_header_decode(&flags, p) != LZMA_OK) throw std::runtime_error("not xz");
  std::vector<XzBlock> blocks;
  // A zero byte where a block header would start marks the index, which ends the blocks.
  for (size_t at = LZMA_STREAM_HEADER_SIZE; p[at] != 0;) {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block b{};
    b.version = 1;
    b.check = flags.check;
    // The first byte stores the header's length in units of four, less one: 2 means 12 bytes. The
    // decoder needs this set beforehand.
    b.header_size = (uint32_t(p[at]) + 1) * 4;
    b.filters = filters;
    if (lzma_block_header_decode(&b, nullptr, p + at) != LZMA_OK) throw std::runtime_error("block header");
    // Decoding the header allocates filter options; only the sizes are used here, so they are
    // freed at once.
    lzma_filters_free(filters, nullptr);
    if (b.compressed_size == LZMA_VLI_UNKNOWN) throw std::runtime_error("block without sizes");
    blocks.push_back({at, b.header_size, b.uncompressed_size});
    // Compressed data is padded to a multiple of four before the check: 1001 bytes get 3 more,
    // 1000 get none.
    at += b.header_size + b.compressed_size + (4 - b.compressed_size % 4) % 4 + lzma_check_size(flags.check);
  }
  return blocks;
}

// Changes the dictionary size in one block header of the copy and renews the header's checksum, so
// a decoder meets the new size and not a checksum fault.
std::string xzWithDictProperty(std::string xz, uint8_t prop, size_t headerAt) {
  auto* p = reinterpret_cast<uint8_t*>(xz.data()) + headerAt;
  size_t hsize = (size_t(p[0]) + 1) * 4;
  uint8_t flags = p[1];
  size_t pos = 2;
  // Sizes have variable length; a set top bit means another byte follows.
  auto skipVli = [&] {
    while (p[pos++] & 0x80) {
    }
  };
  // These flags say whether the compressed and the uncompressed size are present, in that order,
  // ahead of the filter.
  if (flags & 0x40) skipVli();
  if (flags & 0x80) skipVli();
  if (p[pos] != 0x21 || p[pos + 1] != 1) throw std::runtime_error("not one LZMA2 filter");
  p[pos + 2] = prop;
  // The checksum covers the header without its own last four bytes and is stored low byte first.
  uint32_t crc = lzma_crc32(p, hsize - 4, 0);
  for (int i = 0; i < 4; i++) p[hsize - 4 + i] = uint8_t(crc >> (8 * i));
  return xz;
}

// After the magic number, each block is its compressed size in four bytes, low byte first, then
// the data. Blocks hold 8 MiB of input and the last what remains, so 20 MiB gives 8, 8 and 4. No
// end mark is written, and empty data gives the magic alone.
std::string lz4LegacyOf(const std::string& data) {
  std::string out("\x02\x21\x4c\x18", 4);
  const size_t block = 8 << 20;
  for (size_t pos = 0; pos < data.size(); pos += block) {
    size_t len = std::min(block, data.size() - pos);
    std::string comp(LZ4_compressBound(int(len)), '\0');
    int n = LZ4_compress_default(data.data() + pos, comp.data(), int(len), int(comp.size()));
    uint8_t size[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.append(reinterpret_cast<char*>(size), 4);
    out.append(comp.data(), size_t(n));
  }
  return out;
}

// Returns what was read before a failure along with its message; an empty error means the end was
// reached.
Partial decodePartial(base::Result<std::unique_ptr<base::Reader>> opened) {
  if (!opened) return {"", opened.error().message()};
  Partial p;
  std::string buf(50000, '\0');
  for (;;) {
    auto n = (*opened)->read(buf.data(), buf.size());
    if (!n) {
      p.error = n.error().message();
      return p;
    }
    if (*n == 0) return p;
    p.out.append(buf, 0, *n);
  }
}

// A missing tool and one that exits with an error both give nullopt, so callers can't tell them
// apart.
std::optional<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& input) {
  if (access(program.c_str(), X_OK) != 0) return std::nullopt;
  // Through files: a pipe in both directions could fill up both ways.
  testsupport::TempDir dir;
  testsupport::writeFile(dir.sub("in"), input);
  // The program arrives as $0 and its arguments as "$@", so the shell doesn't split or expand
  // them.
  std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" < in > out", program};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  testsupport::RunOptions opts;
  // The shell command names its files relatively, so it must run in the temporary directory.
  opts.cwd = dir.path();
  auto r = testsupport::runProgram("/bin/sh", shArgs, opts);
  if (r.status != 0) return std::nullopt;
  return testsupport::readFile(dir.sub("out"));
}

}  // namespace codecstest

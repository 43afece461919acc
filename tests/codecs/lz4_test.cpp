/*
 * Decodes LZ4 input of many shapes and checks the bytes or the exact error message that come out.
 * The input comes from fixture helpers, from liblz4 through frameOf, and from the lz4 command-line
 * tool. The first tests go through decode; the later ones run the same input through
 * openLz4Sequential and openLz4Threads, collect each run with readAll as bytes plus a message, and
 * hold the two against each other. Offsets from layoutOf tell those cases where to cut or damage a
 * frame.
 */
#include <gtest/gtest.h>
#include <lz4frame.h>

#include <atomic>
#include <cstring>
#include <random>

#include "base/fdio.h"
#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/lz4_blocks.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

// Joins the magic, the payload length as four little-endian bytes, and the payload. The low nibble
// picks one of sixteen magics, so low must stay within 0 to 15: skippable(1, "after") starts with
// 0x51 and has the length bytes 5, 0, 0, 0.
std::string skippable(uint8_t low, const std::string& payload) {
  std::string f{char(0x50 | low), '\x2a', '\x4d', '\x18'};
  for (int i = 0; i < 4; i++) f += char(payload.size() >> (8 * i));
  return f + payload;
}

TEST(Lz4, BlockAndContentChecksumsAreVerified) {
  const std::string data = sample(200000, 80);
  for (bool block : {false, true}) {
    for (bool content : {false, true}) {
      auto out = decode(c::openLz4, lz4FrameOf(data, block, content), 5000);
      ASSERT_TRUE(out.ok()) << block << content << ": " << out.error().message();
      EXPECT_TRUE(*out == data);
    }
  }
  // The content checksum closes the frame, so a changed bit in the last byte leaves the blocks
  // intact and only the final comparison can fail.
  std::string badContent = lz4FrameOf(data, false, true);
  badContent.back() = char(badContent.back() ^ 1);
  // Header of 7 bytes, then the first block's size, data and checksum.
  std::string badBlock = lz4FrameOf(data, true, false);
  // The size field takes bytes 7 to 10, lowest byte first. The mask drops the top bit, which only
  // marks a stored block. Data starts at byte 11, so 11 + size is the first byte of the block's
  // checksum.
  size_t size = (uint8_t(badBlock[7]) | uint8_t(badBlock[8]) << 8 | uint8_t(badBlock[9]) << 16 |
                 uint32_t(uint8_t(badBlock[10])) << 24) & 0x7fffffff;
  badBlock[11 + size] = char(badBlock[11 + size] ^ 1);
  for (const auto& bad : {badContent, badBlock}) {
    auto r = decode(c::openLz4, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "lz4: checksum mismatch");
  }
}

TEST(Lz4, FramesFollowOneAnotherWithSkippableFramesAnywhere) {
  const std::string a = sample(30000, 81), b = sample(100, 82), l = sample(9000, 86), d = sample(70000, 87);
  // A legacy frame has no end mark, so the decoder learns that l is over from the magic of the
  // skippable frame behind it. The empty frame adds no bytes and must not be taken for the end of
  // the input.
  const std::string input = skippable(0, "x") + skippable(0xf, std::string(200000, 'p')) + lz4FrameOf(a) +
                            skippable(1, "after") + lz4FrameOf(b, true, false) + lz4LegacyOf(l) +
                            skippable(2, "") + lz4FrameOf("") + lz4FrameOf(d) + skippable(3, "end");
  // buf is the size of each read and chunk the most the input hands over at once. Chunks of 7 or 3
  // bytes split magics and size fields across input reads.
  struct Sizes {
    size_t buf, chunk;
  } sizes[] = {{64 * 1024, SIZE_MAX}, {1, 7}, {4093, 3}};
  for (auto z : sizes) {
    auto out = decode(c::openLz4, input, z.buf, z.chunk);
    ASSERT_TRUE(out.ok()) << z.buf << ": " << out.error().message();
    EXPECT_TRUE(*out == a + b + l + d) << z.buf << ": got " << out->size() << " bytes";
  }
}

TEST(Lz4, WhatMayStandBetweenAndAfterFrames) {
  const std::string a = sample(30000, 88);
  const std::string frame = lz4FrameOf(a);
  // The messages keep two failures apart: four bytes that form no known magic are an invalid
  // header, while input that stops inside a magic, a size or a payload is an unexpected EOF. So
  // "junk" is the first kind and 04 22, the first half of the frame magic, the second. Skippable
  // frames alone also count as EOF.
  struct Case {
    const char* what;
    std::string input;
    const char* message;  // null: decodes to a
  } cases[] = {
      {"nothing but skippable frames", skippable(0, "x") + skippable(5, ""), "lz4: unexpected EOF"},
      {"a cut skippable frame first", skippable(2, std::string(100, 'p')).substr(0, 50), "lz4: unexpected EOF"},
      {"no frame at all", std::string("\x00\x00\x00\x00rest", 8), "lz4: invalid header"},
      {"other bytes after a frame", frame + "junk", "lz4: invalid header"},
      {"zeros after a frame", frame + std::string(8, '\0'), "lz4: invalid header"},
      {"a cut magic after a frame", frame + "\x04\x22", "lz4: unexpected EOF"},
      {"a cut skippable frame after a frame", frame + skippable(0, "abcdef").substr(0, 10), "lz4: unexpected EOF"},
      {"a cut second frame", frame + frame.substr(0, frame.size() / 2), "lz4: unexpected EOF"},
      {"a skippable frame last", frame + skippable(9, "tail"), nullptr},
  };
  for (const auto& k : cases) {
    auto r = decode(c::openLz4, k.input);
    if (k.message == nullptr) {
      ASSERT_TRUE(r.ok()) << k.what << ": " << r.error().message();
      EXPECT_TRUE(*r == a) << k.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Lz4, LegacyFormat) {
  // Two 8 MiB blocks and a short one.
  std::string data = sample(1 << 20, 83);
  while (data.size() < (16u << 20) + 1000) data += data.substr(0, 1 << 20);
  // The loop stops at 17 MiB, so this cut is what leaves a third block of only 1000 bytes.
  data.resize((16u << 20) + 1000);
  const std::string legacy = lz4LegacyOf(data);
  auto out = decode(c::openLz4, legacy, 7 << 20);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == data);

  const std::string small = sample(5000, 84);
  // The second magic stands where the first frame's next block size would be, and the decoder must
  // take it for a new frame, not for a size.
  auto followed = decode(c::openLz4, lz4LegacyOf(small) + lz4LegacyOf("second frame"));
  ASSERT_TRUE(followed.ok()) << followed.error().message();
  EXPECT_TRUE(*followed == small + "second frame");

  // Bytes 0 to 3 are the magic and 4 to 7 the block size, lowest byte first, so 0x7f in byte 7
  // makes the size at least 0x7f000000.
  std::string badSize = lz4LegacyOf(small);
  badSize[7] = 0x7f;  // a block size beyond any 8 MiB block
  std::string badData = lz4LegacyOf(small);
  badData[8] = char(0xf0);  // the first token now copies far more than there is
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"cut in block", legacy.substr(0, 100000), "lz4: unexpected EOF"},
      {"cut in size", lz4LegacyOf(small).substr(0, 6), "lz4: unexpected EOF"},
      {"size", badSize, "lz4: invalid block size"},
      {"data", badData, "lz4: data is corrupt"},
  };
  for (const auto& k : cases) {
    auto r = decode(c::openLz4, k.input);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Lz4, ReadsWhatTheLz4ToolWrites) {
  const std::string data = sample(600000, 85);
  auto frame = runTool("/usr/bin/lz4", {"-c", "-q", "-BX", "--content-size"}, data);
  auto legacy = runTool("/usr/bin/lz4", {"-c", "-q", "-l"}, data);
  // Both results must be present before they are dereferenced below, so one missing result skips
  // the whole test.
  if (!frame || !legacy) GTEST_SKIP() << "lz4 tool not available";
  for (const auto& packed : {*frame, *legacy}) {
    auto out = decode(c::openLz4, packed, 12345);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(*out == data);
  }
}

// The defaults give independent 64 KiB blocks with a content checksum, a shape the workers accept.
// Callers use designated initializers, such as {.blockChecksum = true, .contentSize = true}, so
// the fields must keep this order.
struct FrameOptions {
  LZ4F_blockSizeID_t blockSize = LZ4F_max64KB;
  bool linked = false;
  bool blockChecksum = false;
  bool contentChecksum = true;
  bool contentSize = false;
  unsigned dictId = 0;
};

// Compresses data into one whole frame in a single call. The buffer is sized with the same
// preferences as the call, because LZ4F_compressFrame refuses a destination smaller than that
// bound. A failure throws, so no broken frame reaches a test.
std::string frameOf(const std::string& data, FrameOptions o = {}) {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = o.blockSize;
  p.frameInfo.blockMode = o.linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  p.frameInfo.blockChecksumFlag = o.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  p.frameInfo.contentChecksumFlag = o.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  p.frameInfo.contentSize = o.contentSize ? data.size() : 0;
  p.frameInfo.dictID = o.dictId;
  std::string out(LZ4F_compressFrameBound(data.size(), &p), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &p);
  if (LZ4F_isError(n)) throw std::runtime_error("LZ4F_compressFrame");
  out.resize(n);
  return out;
}

// Where a frame's blocks begin (their size fields) and its end mark.
struct Layout {
  std::vector<size_t> blocks;
  size_t end = 0;
};

// Walks from one size field to the next until it meets the zero one. Only that field ends the
// walk, so f must be a complete frame; callers take the layout before they cut or damage anything.
Layout layoutOf(const std::string& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  const uint8_t flags = p[4];
  Layout l;
  // Magic, two descriptor bytes and the header checksum make 7; a declared size adds 8 and a
  // dictionary id 4. With a size alone the first block is at 15.
  size_t at = 7 + ((flags & 8) != 0 ? 8 : 0) + ((flags & 1) != 0 ? 4 : 0);
  for (;;) {
    const uint32_t field = base::le32(p + at);
    if (field == 0) break;
    l.blocks.push_back(at);
    at += 4 + (field & 0x7fffffff) + ((flags & 0x10) != 0 ? 4 : 0);
  }
  l.end = at;
  return l;
}

// Reads to the end or to the first failure. An empty error means a clean end; bytes received
// before a failure are kept, so tests can compare how far two decoders came. A failed open gives
// its message and no bytes.
Partial readAll(base::Result<std::unique_ptr<base::Reader>> r, size_t bufSize = 50000) {
  Partial got;
  if (!r) return {"", r.error().message()};
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = (*r)->read(buf.data(), buf.size());
    if (!n) {
      got.error = n.error().message();
      return got;
    }
    if (*n == 0) return got;
    got.out.append(buf, 0, *n);
  }
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Eighteen blocks of 64 KiB (the last one short), the tenth one stored as it is (random bytes).
std::string manyBlocks() {
  // The first nine pieces of 65536 bytes line the random bytes up with block index 9 exactly;
  // shifted, they would share a block with compressible data. The total is 17 * 65536 + 1234 =
  // 1115346 bytes.
  return sample(9 * 65536, 90) + randomBytes(65536, 91) + sample(7 * 65536 + 1234, 92);
}

// The first sequence of a compressed block copies from before its start.
std::string damaged(std::string frame, size_t blockAt) {
  // Skips the 4-byte size field and overwrites in place, so every later offset still holds. Token
  // 0x0f carries no literals, and the offset ff ff asks for data 65535 bytes back when nothing has
  // been decoded yet.
  frame.replace(blockAt + 4, 3, "\x0f\xff\xff");
  return frame;
}

std::string flipped(std::string s, size_t at) {
  s[at] = char(s[at] ^ 0x20);
  return s;
}

// The blocks of independent frames are decoded on workers; wherever that
// path cannot vouch for one, the sequential decoder takes over from it, so
// the message is the sequential one and the bytes those of the frames
// up to the failure. (Before a failure liblz4 drops what it decoded in the
// failing call, so a sequential run may give fewer of them.)
TEST(Lz4, BlocksOnWorkersGiveWhatTheSequentialDecoderGives) {
  const std::string data = manyBlocks();
  const std::string plain = frameOf(data);
  const Layout at = layoutOf(plain);
  ASSERT_EQ(at.blocks.size(), 18u);
  ASSERT_NE(uint8_t(plain[at.blocks[9] + 3]) & 0x80, 0) << "the tenth block is stored";
  const std::string sums = frameOf(data, {.blockChecksum = true, .contentSize = true});
  const std::string bare = frameOf(data, {.contentChecksum = false});
  const std::string small = sample(5000, 93);
  const std::string smallFrame = frameOf(small);
  const std::string empty = frameOf("");
  const std::string big = sample(5u << 20, 94);
  // A header declaring one byte less or more, with a valid checksum, over
  // the blocks of plain.
  auto declaring = [&](size_t size) {
    const std::string sized = frameOf(data, {.contentSize = true});
    // The header is 7 + 8 = 15 bytes. Cut from a real frame of that many bytes, it has a fitting
    // header checksum, and the blocks and content checksum behind it still match data, so only the
    // declared size disagrees.
    const std::string head = frameOf(std::string(size, 'x'), {.contentSize = true}).substr(0, 15);
    return head + sized.substr(15);
  };
  std::string badHeader = plain;
  badHeader[6] = char(badHeader[6] ^ 1);
  std::string overMax = plain;
  overMax.replace(at.blocks[3], 4, std::string("\x01\x00\x01\x00", 4));  // 64 KiB + 1
  const Layout sumsAt = layoutOf(sums);
  // An empty stored block (with the checksum of no bytes in sums) before
  // the tenth: the sequential decoder goes on from there to a good end.
  const std::string emptyBlock("\x00\x00\x00\x80", 4);
  // A size field with just the top bit set is a stored block of length 0, not the end mark, which
  // has all 32 bits zero.
  std::string withEmpty = plain, sumsWithEmpty = sums;
  withEmpty.insert(at.blocks[9], emptyBlock);
  sumsWithEmpty.insert(sumsAt.blocks[9], emptyBlock + std::string("\x05\x5d\xcc\x02", 4));
  // whole adds up over frames and stops at the handover, even if later frames would suit the
  // workers: a legacy frame before plain gives 0. With only skippable and empty frames between,
  // the count is 18 + 1 + 0 + 18 = 37. Damage in the third block behind a one-block frame gives 1
  // + 2 = 3.
  struct Case {
    const char* what;
    std::string input;
    std::string content;  // what the frames hold, undamaged
    const char* error;    // "" for a clean end
    uint64_t whole;       // blocks the workers give out before any handover
  } cases[] = {
      {"many blocks", plain, data, "", 18},
      {"block and content checksums, size declared", sums, data, "", 18},
      {"no checksums", bare, data, "", 18},
      {"an empty stored block", withEmpty, data, "", 9},
      {"an empty stored block, checksums and size", sumsWithEmpty, data, "", 9},
      {"blocks of 4 MiB", frameOf(big, {.blockSize = LZ4F_max4MB}), big, "", 2},
      {"linked blocks", frameOf(data, {.linked = true}), data, "", 0},
      {"a linked frame after", plain + frameOf(data, {.linked = true}), data + data, "", 18},
      {"skippable frames between frames",
       skippable(0, "x") + plain + skippable(1, "") + smallFrame + empty + bare + skippable(15, "end"),
       data + small + data, "", 37},
      {"a skippable frame too large to hold", plain + skippable(2, std::string(2u << 20, 's')) + smallFrame,
       data + small, "", 18},
      {"content checksum wrong, every block right", flipped(plain, plain.size() - 1), data,
       "lz4: checksum mismatch", 18},
      {"block checksum wrong", flipped(sums, sumsAt.blocks[5] + 100), data, "lz4: checksum mismatch", 5},
      {"damaged first block", damaged(bare, at.blocks[0]), data, "lz4: data is corrupt", 0},
      {"damaged middle block", damaged(plain, at.blocks[6]), data, "lz4: data is corrupt", 6},
      {"damaged last block", damaged(plain, at.blocks[17]), data, "lz4: data is corrupt", 17},
      {"damaged block in a second frame", smallFrame + damaged(plain, at.blocks[2]), small + data,
       "lz4: data is corrupt", 3},
      {"cut at a block boundary", plain.substr(0, at.blocks[8]), data, "lz4: unexpected EOF", 8},
      {"cut inside a block", plain.substr(0, at.blocks[8] + 1000), data, "lz4: unexpected EOF", 8},
      {"cut inside a stored block", plain.substr(0, at.blocks[9] + 30000), data, "lz4: unexpected EOF", 9},
      {"cut inside a size field", plain.substr(0, at.blocks[8] + 2), data, "lz4: unexpected EOF", 8},
      {"cut after the end mark", plain.substr(0, plain.size() - 4), data, "lz4: unexpected EOF", 18},
      {"cut inside the content checksum", plain.substr(0, plain.size() - 2), data, "lz4: unexpected EOF", 18},
      {"declared size too small", declaring(data.size() - 1), data, "lz4: content size mismatch", 18},
      {"declared size too large", declaring(data.size() + 1), data, "lz4: content size mismatch", 18},
      {"a header liblz4 refuses", smallFrame + badHeader, small, "lz4: invalid frame header", 1},
      {"a size field over the block size", overMax, data, "lz4: invalid frame header", 3},
      {"a dictionary id", frameOf(data, {.dictId = 7}), data, "", 0},
      {"a legacy frame after", plain + lz4LegacyOf(small), data + small, "", 18},
      {"a legacy frame first", lz4LegacyOf(small) + plain, small + data, "", 0},
      {"an empty frame alone", empty, "", "", 0},
      {"trailing garbage", plain + "garbage!", data, "lz4: invalid header", 18},
      {"a cut magic after a frame", plain + "\x04\x22", data, "lz4: unexpected EOF", 18},
      {"empty", "", "", "lz4: unexpected EOF", 0},
  };
  for (const auto& k : cases) {
    const Partial want = readAll(c::detail::openLz4Sequential(mem(k.input, 70000)));
    EXPECT_EQ(want.error, k.error) << k.what;
    for (size_t threads : {1, 4}) {
      for (size_t chunk : {size_t{70000}, size_t{1} << 20}) {
        auto r = c::detail::openLz4Threads(mem(k.input, chunk), threads);
        ASSERT_TRUE(r.ok()) << k.what;
        const Partial got = readAll(std::move(r));
        const std::string where = std::string(k.what) + ", threads " + std::to_string(threads);
        EXPECT_EQ(got.error, want.error) << where;
        // After a failure the lengths may differ, so two prefix checks replace equality: the
        // workers' bytes must begin the true content, and the sequential bytes must begin the
        // workers'. The workers may give more, but not less.
        if (want.error.empty()) {
          EXPECT_TRUE(got.out == k.content) << where << ": " << got.out.size() << " bytes";
        } else {
          EXPECT_TRUE(k.content.compare(0, got.out.size(), got.out) == 0) << where << ": wrong bytes";
          EXPECT_TRUE(got.out.compare(0, want.out.size(), want.out) == 0)
              << where << ": " << got.out.size() << " bytes, sequentially " << want.out.size();
        }
      }
      // The readers above were moved into readAll and are gone, while the block count has to be
      // asked of a live one. So a fresh reader is drained here and queried at its end.
      auto r = c::detail::openLz4Threads(mem(k.input, 70000), threads);
      std::string buf(1 << 20, '\0');
      for (;;) {
        auto n = (*r)->read(buf.data(), buf.size());
        if (!n || *n == 0) break;
      }
      EXPECT_EQ(c::detail::lz4WholeBlocks(**r), k.whole) << k.what << ", threads " << threads;
    }
  }
}

// A failure of the input itself comes after every byte before it, as from
// the sequential decoder, and a reader dropped early stops its workers.
TEST(Lz4, BlocksOnWorkersPassTheInputsFailureOnInOrder) {
  const std::string data = manyBlocks();
  const std::string file = frameOf(data, {.blockChecksum = true});
  struct FailAfter : base::Reader {
    FailAfter(std::string d, size_t n) : data(std::move(d)), left(n) {}
    base::Result<size_t> read(char* buf, size_t n) override {
      // This comes before the end of data could be noticed: with n equal to the full size, the
      // read after the last byte still fails where a plain reader would report a clean end.
      if (left == 0) return base::Error("read archive: input/output error");
      size_t k = std::min({n, left, size_t{65536}});
      std::memcpy(buf, data.data() + pos, k);
      pos += k;
      left -= k;
      return k;
    }
    std::string data;
    size_t pos = 0, left;
  };
  const Layout at = layoutOf(file);
  // The cuts fall before the first byte, inside the 7-byte header, at a block boundary, inside the
  // stored block, halfway, one byte short and after the whole file. The last fails too, since the
  // decoder reads on to see if another frame follows.
  for (size_t cut : {size_t{0}, size_t{5}, at.blocks[4], at.blocks[9] + 20000, file.size() / 2, file.size() - 1,
                     file.size()}) {
    const Partial want = readAll(c::detail::openLz4Sequential(std::make_unique<FailAfter>(file, cut)));
    for (size_t threads : {1, 4}) {
      const Partial got = readAll(c::detail::openLz4Threads(std::make_unique<FailAfter>(file, cut), threads));
      EXPECT_EQ(got.error, "read archive: input/output error") << cut;
      EXPECT_EQ(got.error, want.error) << cut;
      EXPECT_TRUE(data.compare(0, got.out.size(), got.out) == 0) << cut;
      EXPECT_TRUE(got.out.compare(0, want.out.size(), want.out) == 0) << cut;
    }
  }
  std::atomic<bool> destroyed{false};
  {
    auto early = c::detail::openLz4Threads(std::make_unique<MemReader>(file, 4096, &destroyed), 4);
    ASSERT_TRUE(early.ok());
    // 300000 bytes are less than five of the eighteen blocks, so the reader is dropped while most
    // of the frame is still to be given out.
    std::string got(300000, '\0');
    auto n = base::readFull(**early, got.data(), got.size());
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(got == data.substr(0, got.size()));
  }
  EXPECT_TRUE(destroyed);
}

// Where the sequential decoder takes over inside a frame, it goes on from
// the size and checksum given out so far and checks the frame's end.
TEST(Lz4, SequentialDecoderGoesOnInsideAFrame) {
  const std::string data = manyBlocks();
  for (bool sized : {false, true}) {
    const std::string file = frameOf(data, {.blockChecksum = true, .contentSize = sized});
    const Layout at = layoutOf(file);
    // from and before must name the same point: the sixth block's size field, and the 5 * 65536 =
    // 327680 bytes that the five full blocks ahead of it decode to.
    const size_t from = at.blocks[5];
    const size_t before = 5 * 65536;
    c::detail::Lz4Resume r;
    r.blockSizeId = 4;
    r.blockChecksum = true;
    r.contentChecksum = true;
    r.declaredSize = sized ? data.size() : 0;
    r.produced = before;
    // Fed in uneven pieces, as bytes are given out.
    for (size_t i = 0; i < before;) {
      // The pieces run 1, 8, 64, 512, 96 and so on, at most 1000 bytes each, and min keeps the
      // last from passing before. The hash must come out as if fed in one go.
      const size_t k = std::min<size_t>(before - i, 1 + (i * 7) % 1000);
      r.hash.update(data.data() + i, k);
      i += k;
    }
    // A second whole frame follows, so the resumed state must end with the first frame and the
    // next header must be read afresh.
    const std::string rest = file.substr(from) + frameOf(sample(100, 95));
    auto good = readAll(c::detail::openLz4Sequential(mem(rest, 3000), true, r), 777);
    EXPECT_EQ(good.error, "") << sized;
    EXPECT_TRUE(good.out == data.substr(before) + sample(100, 95)) << sized;

    c::detail::Lz4Resume wrongHash = r;
    wrongHash.hash.update("x", 1);
    EXPECT_EQ(readAll(c::detail::openLz4Sequential(mem(rest), true, wrongHash)).error, "lz4: checksum mismatch");
    c::detail::Lz4Resume wrongSize = r;
    // The total now ends at data.size() - 1. With a declared size that is a mismatch; without one
    // there is nothing to compare, and as the hash is still right the frame ends cleanly.
    wrongSize.produced--;
    EXPECT_EQ(readAll(c::detail::openLz4Sequential(mem(rest), true, wrongSize)).error,
              sized ? "lz4: content size mismatch" : "");
  }
}

}  // namespace
}  // namespace codecstest

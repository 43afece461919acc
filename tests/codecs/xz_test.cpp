/*
 * Builds xz streams with the fixture helpers or the xz tool, alters bytes at computed offsets, and
 * compares the decoder's output and exact error text. Some tests enter through openXz, while those
 * about separate blocks use decodeOn to fix the thread count of openXzThreads. Where both 1 and 4
 * threads are run, the same expectations apply to each. A header field covered by a CRC needs a
 * matching CRC after a change, or the decoder stops at the checksum instead of at the field under
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/xz_threads.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;
using ReaderPtrT = std::unique_ptr<base::Reader>;

// Reads through unsigned bytes, since a plain char of 0x80 or more could be sign-extended and
// spoil the higher bits. The bytes FD 37 7A 58 give 0x587A37FD. The caller must make sure that
// four bytes exist at the offset.
uint32_t le32(const std::string& s, size_t at) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Overwrites four existing bytes, lowest first, and never grows the string.
void putLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char(v >> (8 * i));
}

std::string withDictProperty(const std::string& xz, uint8_t prop) { return xzWithDictProperty(xz, prop); }

base::Result<ReaderPtrT> openThreads(ReaderPtrT inner, size_t threads) {
  return c::detail::openXzThreads(std::move(inner), threads);
}

// Returns the output together with the error text, so that a failing stream can still be checked
// for the bytes delivered before the fault. An empty error means that decoding ended normally.
Partial decodeOn(size_t threads, const std::string& input) {
  return decodePartial(openThreads(mem(input, 100000), threads));
}

TEST(Xz, EachIntegrityCheckIsVerified) {
  const std::string data = sample(100000, 60);
  struct Case {
    lzma_check check;
    // Length in bytes of the check field stored after the block's data; it is needed to find where
    // that field starts.
    size_t size;
  } cases[] = {{LZMA_CHECK_NONE, 0}, {LZMA_CHECK_CRC32, 4}, {LZMA_CHECK_CRC64, 8}, {LZMA_CHECK_SHA256, 32}};
  for (const auto& k : cases) {
    const std::string packed = xzOf(data, k.check);
    auto out = decode(c::openXz, packed);
    ASSERT_TRUE(out.ok()) << k.check << ": " << out.error().message();
    EXPECT_TRUE(*out == data);
    // Without a check there is no field to damage.
    if (k.size == 0) continue;
    // The check ends where the index begins.
    lzma_stream_flags footer;
    // The stream footer is the last 12 bytes, and its backward size is the length of the index
    // just before it.
    ASSERT_EQ(lzma_stream_footer_decode(
                  &footer, reinterpret_cast<const uint8_t*>(packed.data()) + packed.size() - 12),
              LZMA_OK);
    // For a packed size of 1000 and an index of 8 bytes, the index starts at 1000 - 12 - 8 = 980,
    // and a SHA-256 check at 980 - 32 = 948.
    size_t index = packed.size() - 12 - footer.backward_size;
    std::string bad = packed;
    // Changes only the stored check, so the data still decompresses and the comparison at the
    // block's end has to catch it.
    bad[index - k.size] = char(bad[index - k.size] ^ 1);
    auto r = decode(c::openXz, bad);
    ASSERT_FALSE(r.ok()) << k.check;
    EXPECT_EQ(r.error().message(), "xz: data is corrupt") << k.check;
  }
}

TEST(Xz, HeaderIsCheckedAtOpen) {
  const std::string packed = xzOf("hello");
  std::string otherCheck = packed;
  otherCheck[7] = 0x02;  // a check id no decoder knows
  // The CRC32 at offset 8 covers the two stream flag bytes at 6 and 7. It is computed anew so that
  // the header passes its checksum and is refused for the check id alone.
  putLe32(otherCheck, 8, lzma_crc32(reinterpret_cast<const uint8_t*>(otherCheck.data()) + 6, 2, 0));
  std::string badCrc = packed;
  badCrc[8] = char(badCrc[8] ^ 1);
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"empty", "", "xz: unexpected EOF"},
      {"cut", packed.substr(0, 9), "xz: unexpected EOF"},
      {"not xz", "definitely not xz data", "xz: invalid header"},
      {"header crc", badCrc, "xz: invalid header"},
      {"unknown check", otherCheck, "xz: unsupported integrity check"},
  };
  for (const auto& k : cases) {
    // Nothing is read after opening, so each of these errors must come from the open call itself.
    auto r = c::openXz(mem(k.input));
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Xz, DictionaryUpTo64MiBOnly) {
  const std::string data = sample(20000, 61);
  const std::string packed = xzOf(data);
  // Confirms the first four magic bytes, and with them the byte order of le32.
  ASSERT_EQ(le32(packed, 0), 0x587A37FDu);
  auto at64 = decode(c::openXz, withDictProperty(packed, 28));  // 2 << 25 = 64 MiB
  ASSERT_TRUE(at64.ok()) << at64.error().message();
  EXPECT_TRUE(*at64 == data);
  // An odd property uses 3 in place of 2 as its factor, so 29 means 3 << 25, the first size above
  // the limit. 40 is a special value outside that formula.
  for (uint8_t prop : {29, 40}) {  // 96 MiB, 4 GiB - 1
    auto over = decode(c::openXz, withDictProperty(packed, prop));
    ASSERT_FALSE(over.ok()) << int(prop);
    EXPECT_EQ(over.error().message(), "xz: dictionary is larger than 64 MiB") << int(prop);
  }
}

TEST(Xz, ReadsWhatTheXzToolWritesWithFiltersAndConcatenated) {
  const std::string a = sample(300000, 62), b = sample(4000, 63), c2 = sample(50000, 64);
  // The three streams differ in integrity check and filter chain, so the decoder cannot carry
  // settings over from one stream to the next.
  auto one = runTool("/usr/bin/xz", {"-c", "--check=sha256"}, a);
  auto two = runTool("/usr/bin/xz", {"-c", "--check=crc32", "-0"}, b);
  auto three = runTool("/usr/bin/xz", {"-c", "--x86", "--delta=dist=4", "--lzma2=preset=1"}, c2);
  if (!one || !two || !three) GTEST_SKIP() << "xz tool not available";
  // Stream padding between streams is allowed in multiples of four bytes.
  auto out = decode(c::openXz, *one + std::string(8, '\0') + *two + *three, 999);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b + c2);
}

// Blocks that record their sizes go to the threaded decoder; the results
// and messages are those of the caller's thread, block after block.
TEST(Xz, BlocksOnThreadsComeOutInOrder) {
  const std::string data = sample(1500000, 65), tail = sample(70000, 66);
  const std::string blocks = xzBlocksOf(data, 100000);
  // 1500000 / 100000 gives 15 blocks. The count proves that the input really is split, without
  // which the threads would have no separate blocks to work on.
  ASSERT_EQ(xzBlocks(blocks).size(), 15u);
  auto tool = runTool("/usr/bin/xz", {"-c", "-T4", "--block-size=65536", "--x86", "--lzma2=preset=1"}, data);
  if (!tool) GTEST_SKIP() << "xz tool not available";
  // Blocks of 65536 bytes split the data into 22 full ones and a remainder, which leaves room
  // above this bound.
  ASSERT_GT(xzBlocks(*tool).size(), 20u);
  struct Case {
    const char* what;
    std::string input, want;
  } cases[] = {
      {"library blocks", blocks, data},
      {"xz -T4 with a filter", *tool, data},
      // Then a stream whose blocks do not record their sizes, after padding.
      {"mixed streams", blocks + std::string(4, '\0') + xzOf(tail) + *tool, data + tail + data},
      {"sha256 check", xzBlocksOf(tail, 8192, LZMA_CHECK_SHA256), tail},
  };
  for (const auto& k : cases) {
    // One thread and four must give identical bytes, so blocks that finish early still have to be
    // delivered in stream order.
    for (size_t threads : {1, 4}) {
      Partial p = decodeOn(threads, k.input);
      EXPECT_EQ(p.error, "") << k.what << ", threads " << threads;
      EXPECT_TRUE(p.out == k.want) << k.what << ", threads " << threads << ": got " << p.out.size() << " bytes";
    }
  }
}

TEST(Xz, DamageInOneBlockKeepsWhatCameBefore) {
  const std::string data = sample(1200000, 67);
  const std::string packed = xzBlocksOf(data, 100000);
  const auto blocks = xzBlocks(packed);
  ASSERT_EQ(blocks.size(), 12u);
  const XzBlock& seventh = blocks[6];
  // The cut falls 100 bytes after the start of the tenth block, which leaves nine whole blocks
  // before it.
  std::string inData = packed, inHeader = packed, cut = packed.substr(0, blocks[9].headerAt + 100);
  // Lands 500 bytes into the seventh block's compressed data, past its header, so the header still
  // parses and the fault appears only while decoding.
  inData[seventh.headerAt + seventh.headerSize + 500] ^= 0x41;
  inHeader[seventh.headerAt + 1] ^= 0x10;  // the header CRC no longer matches
  struct Case {
    const char* what;
    std::string input;
    size_t intact;  // blocks before the fault
    const char* message;
  } cases[] = {
      {"data", inData, 6, "xz: data is corrupt"},
      {"header", inHeader, 6, "xz: data is corrupt"},
      {"truncated", cut, 9, "xz: unexpected EOF"},
      {"dictionary of 96 MiB in block 7", xzWithDictProperty(packed, 29, seventh.headerAt), 6,
       "xz: dictionary is larger than 64 MiB"},
      {"dictionary of 4 GiB in block 1", xzWithDictProperty(packed, 40, blocks[0].headerAt), 0,
       "xz: dictionary is larger than 64 MiB"},
  };
  for (const auto& k : cases) {
    for (size_t threads : {1, 4}) {
      Partial p = decodeOn(threads, k.input);
      EXPECT_EQ(p.error, k.message) << k.what << ", threads " << threads;
      // Damaged data may come out damaged until the block's check fails.
      ASSERT_GE(p.out.size(), k.intact * 100000) << k.what << ", threads " << threads;
      // Compares just the blocks before the fault: with 6 intact, the first 600000 bytes must
      // match. Bytes after them are not judged.
      EXPECT_TRUE(p.out.compare(0, k.intact * 100000, data, 0, k.intact * 100000) == 0)
          << k.what << ", threads " << threads;
    }
  }
  // A dictionary of exactly 64 MiB passes, in any block.
  std::string at64 = xzWithDictProperty(xzWithDictProperty(packed, 28, seventh.headerAt), 28, blocks[0].headerAt);
  // Blocks 1 and 7 now declare a different dictionary size from their neighbours, and the whole
  // output must still match.
  for (size_t threads : {1, 4}) {
    Partial p = decodeOn(threads, at64);
    EXPECT_EQ(p.error, "") << threads;
    EXPECT_TRUE(p.out == data) << threads;
  }
}

// A later stream whose blocks do not record their sizes is still checked
// block by block: its LZMA2 chunks are followed to find each block's end.
TEST(Xz, DictionaryBoundHoldsInStreamsAfterTheFirst) {
  const std::string a = sample(300000, 68), b = sample(200000, 69);
  const std::string first = xzBlocksOf(a, 65536);
  std::string two;
  // Two complete streams holding 100000 bytes each, which together decode to b. That is why the
  // accepted case expects b twice after a.
  for (int i = 0; i < 2; i++) two += xzOf(b.substr(i * 100000, 100000));
  const std::string second = xzOf(b);  // one block, no sizes
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"second stream", first + xzWithDictProperty(second, 29), "xz: dictionary is larger than 64 MiB"},
      {"third stream", first + two + xzWithDictProperty(second, 29), "xz: dictionary is larger than 64 MiB"},
      {"all within the bound", first + two + xzWithDictProperty(second, 28), ""},
  };
  for (const auto& k : cases) {
    Partial p = decodeOn(4, k.input);
    EXPECT_EQ(p.error, k.message) << k.what;
    if (*k.message == '\0') {
      EXPECT_TRUE(p.out == a + b + b) << k.what;
    } else {
      // Whatever came out before the refusal must be a prefix of a + b. Output longer than that
      // compares unequal as well, because the compared range ends with the string.
      EXPECT_TRUE((a + b).compare(0, p.out.size(), p.out) == 0) << k.what;
    }
  }
}

}  // namespace
}  // namespace codecstest

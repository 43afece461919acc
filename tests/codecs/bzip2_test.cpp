#include <gtest/gtest.h>

#include <bzlib.h>

#include <random>

#include "fixtures.h"
#include "pkg/unpack/codecs/bzip2_bits.h"
#include "pkg/unpack/codecs/bzip2_streams.h"
#include "pkg/unpack/codecs/codecs.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

TEST(Bzip2, RefusedAndDamagedHeadersAndChecksums) {
  const std::string packed = bzip2Of(sample(150000, 50));
  // Returns a copy with the mask's bits flipped in one byte. The offsets follow the format: 4
  // bytes of stream header, 6 of block mark, 4 of block checksum from offset 10, then the
  // randomised flag as the top bit of byte 14. The second byte from the end lies within the stream
  // checksum, which only bit padding may follow.
  auto patched = [&](size_t at, int mask) {
    std::string s = packed;
    s[at] = char(s[at] ^ mask);
    return s;
  };
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"bzip1", "BZ0" + packed.substr(3), "bzip2: bzip1 format is not supported"},
      {"level 0", "BZh0" + packed.substr(4), "bzip2: invalid header"},
      {"not bzip2", "BZx9 some text", "bzip2: invalid header"},
      {"randomised first block", patched(14, 0x80), "bzip2: randomised blocks are not supported"},
      {"block checksum", patched(10, 0x01), "bzip2: data is corrupt"},
      {"stream checksum", patched(packed.size() - 2, 0x01), "bzip2: data is corrupt"},
  };
  for (const auto& k : cases) {
    auto out = decode(c::openBzip2, k.input);
    ASSERT_FALSE(out.ok()) << k.what;
    EXPECT_EQ(out.error().message(), k.message) << k.what;
  }
}

// Two complete files of different levels joined end to end must read as one, so the reader has to
// take up the second header after the first stream's end.
TEST(Bzip2, ReadsWhatTheBzip2ToolWritesConcatenated) {
  const std::string a = sample(1200000, 51), b = sample(3000, 52);
  auto one = runTool("/usr/bin/bzip2", {"-c", "-9"}, a);
  auto two = runTool("/usr/bin/bzip2", {"-c", "-1"}, b);
  if (!one || !two) GTEST_SKIP() << "bzip2 tool not available";
  auto out = decode(c::openBzip2, *one + *two, 4096);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

// Sets the thread count explicitly, so results don't depend on the machine, and keeps the output
// that came before an error.
Partial decodeOn(size_t threads, const std::string& input) {
  return decodePartial(c::detail::openBzip2Threads(mem(input, 70000), threads));
}

// Pieces of data, each its own stream, and the file of them all.
struct Streams {
  // pieces[i] is the plain text of packed[i]; both vectors keep the same order, and file() decodes
  // to data().
  std::vector<std::string> pieces;
  std::vector<std::string> packed;
  std::string data() const {
    std::string d;
    for (const auto& p : pieces) d += p;
    return d;
  }
  std::string file() const {
    std::string f;
    for (const auto& p : packed) f += p;
    return f;
  }
};

// Each piece is packed before it is moved, since the move gives up its text.
Streams streamsOf(std::vector<std::string> pieces) {
  Streams s;
  for (auto& p : pieces) {
    s.packed.push_back(bzip2Of(p));
    s.pieces.push_back(std::move(p));
  }
  return s;
}

// Files of many streams are cut at stream starts and decoded on threads;
// whatever the shape, the bytes are those of decoding stream after stream.
TEST(Bzip2, StreamsOnThreadsComeOutInOrder) {
  std::vector<std::string> small;
  for (unsigned i = 0; i < 20; i++) small.push_back(sample(50000 + i * 997, 100 + i));
  const Streams many = streamsOf(small);
  std::string random(3u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : random) ch = char(rng());
  const std::string longStream = bzip2Of(random);  // several blocks
  const std::string zeros(30u << 20, '\0');       // decodes to more than one stream may hold
  const std::string emptyStream = bzip2Of("");
  auto pbzip2 = runTool("/usr/bin/pbzip2", {"-c", "-b1", "-q"}, many.data());
  const std::string d = many.data();
  struct Case {
    const char* what;
    std::string input, want;
  } cases[] = {
      {"twenty streams", many.file(), d},
      {"empty streams between and last", many.packed[0] + emptyStream + many.packed[1] + emptyStream,
       many.pieces[0] + many.pieces[1]},
      {"a long stream in the middle", many.packed[0] + many.packed[1] + longStream + many.file(),
       many.pieces[0] + many.pieces[1] + random + d},
      {"a long stream first", longStream + many.file(), random + d},
      {"a stream of runs", many.packed[0] + bzip2Of(zeros) + many.file(), many.pieces[0] + zeros + d},
  };
  for (const auto& k : cases) {
    for (size_t threads : {1, 4}) {
      Partial p = decodeOn(threads, k.input);
      EXPECT_EQ(p.error, "") << k.what << ", threads " << threads;
      EXPECT_TRUE(p.out == k.want) << k.what << ", threads " << threads << ": got " << p.out.size() << " bytes";
    }
  }
  if (!pbzip2) GTEST_SKIP() << "pbzip2 not available";
  for (size_t threads : {1, 4}) {
    Partial p = decodeOn(threads, *pbzip2);
    EXPECT_EQ(p.error, "") << "pbzip2, threads " << threads;
    EXPECT_TRUE(p.out == d) << "pbzip2, threads " << threads;
  }
}

// Whatever the thread count, a fault must not cost the output of earlier streams, and the message
// must be that of the first fault in file order.
TEST(Bzip2, AFaultInOneStreamKeepsTheStreamsBefore) {
  std::vector<std::string> pieces;
  for (unsigned i = 0; i < 10; i++) pieces.push_back(sample(80000, 200 + i));
  const Streams s = streamsOf(pieces);
  // Joins the streams again with the one at index `at` replaced, leaving its neighbours untouched.
  auto with = [&](size_t at, const std::string& stream) {
    std::string f;
    for (size_t i = 0; i < s.packed.size(); i++) f += i == at ? stream : s.packed[i];
    return f;
  };
  // One flipped bit halfway through the stream, well past its header, so the fault lies in the
  // compressed data.
  std::string damaged = s.packed[4];
  damaged[damaged.size() / 2] ^= 0x08;
  // Sets the top bit of byte 14, the randomised flag of the stream's first block.
  std::string randomised = s.packed[3];
  randomised[14] |= 0x80;
  const std::string whole = s.file();
  struct Case {
    const char* what;
    // The "cut" row drops stream 9 whole and about half of stream 8, so streams 0 to 7 remain and
    // intact is 8.
    std::string input;
    size_t intact;  // streams before the fault
    const char* message;
  } cases[] = {
      {"damaged data", with(4, damaged), 4, "bzip2: data is corrupt"},
      {"cut", whole.substr(0, whole.size() - s.packed[9].size() - s.packed[8].size() / 2), 8, "bzip2: unexpected EOF"},
      {"junk after the last", whole + "junk", 10, "bzip2: invalid header"},
      {"randomised", with(3, randomised), 3, "bzip2: randomised blocks are not supported"},
      {"bzip1", with(6, "BZ0" + s.packed[6].substr(3)), 6, "bzip2: bzip1 format is not supported"},
  };
  for (const auto& k : cases) {
    // Plain bytes that must have come out: with 4 intact streams of 80000 bytes, 320000.
    size_t before = 0;
    for (size_t i = 0; i < k.intact; i++) before += s.pieces[i].size();
    for (size_t threads : {1, 4}) {
      Partial p = decodeOn(threads, k.input);
      EXPECT_EQ(p.error, k.message) << k.what << ", threads " << threads;
      // More than `before` is allowed, since the faulty stream may give out some bytes before its
      // fault is met.
      ASSERT_GE(p.out.size(), before) << k.what << ", threads " << threads;
      EXPECT_TRUE(p.out.compare(0, before, s.data(), 0, before) == 0) << k.what << ", threads " << threads;
    }
  }
}

// One stream at a level (blocks of level * 100 kB), by libbz2's own
// compressor.
std::string bzip2At(const std::string& data, int level) {
  unsigned len = unsigned(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), unsigned(data.size()), level, 0,
                               0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  out.resize(len);
  return out;
}

// The bit offsets of the magics in a stream: its blocks, then its end.
std::vector<c::detail::Bzip2Mark> marksOf(const std::string& s) {
  std::vector<c::detail::Bzip2Mark> marks;
  c::detail::findBzip2Marks(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0, s.size() * 8 - 47, marks);
  return marks;
}

std::string flipBit(std::string s, uint64_t bit) {
  s[bit / 8] = char(s[bit / 8] ^ (0x80 >> (bit % 8)));
  return s;
}

// The block path must give what one decoder gives in sequence: the same
// bytes before the same message, for any input.
void expectAsSequential(const std::string& input, const std::string& what) {
  const Partial want = decodeOn(1, input);
  for (size_t threads : {2, 5}) {
    const Partial got = decodeOn(threads, input);
    EXPECT_EQ(got.error, want.error) << what << ", threads " << threads;
    EXPECT_TRUE(got.out == want.out) << what << ", threads " << threads << ": " << got.out.size() << " bytes, not "
                                     << want.out.size();
  }
}

TEST(Bzip2Blocks, StreamsOfTheToolDecodeBlockByBlock) {
  const std::string a = sample(4200000, 61), b = sample(1300000, 62);
  auto nine = runTool("/usr/bin/bzip2", {"-c", "-9"}, a);
  auto one = runTool("/usr/bin/bzip2", {"-c", "-1"}, b);
  if (!nine || !one) GTEST_SKIP() << "bzip2 tool not available";
  ASSERT_GE(marksOf(*nine).size(), 4u);  // three blocks and the end
  ASSERT_GE(marksOf(*one).size(), 8u);
  struct Case {
    const char* what;
    std::string input, want;
  } cases[] = {
      {"bzip2 -9", *nine, a},
      {"bzip2 -1", *one, b},
      {"-1 after -9", *nine + *one, a + b},
      {"an empty stream between", *one + bzip2Of("") + *nine, b + a},
  };
  for (const auto& k : cases) {
    for (size_t threads : {2, 5}) {
      Partial p = decodeOn(threads, k.input);
      EXPECT_EQ(p.error, "") << k.what << ", threads " << threads;
      EXPECT_TRUE(p.out == k.want) << k.what << ", threads " << threads << ": got " << p.out.size() << " bytes";
    }
  }
}

// Bytes all from the set whose symbol map spells magic: a block of them
// holds it 105 bits after its own magic (after the block checksum, the
// randomised bit and the origin pointer), where the scan takes it for a
// block start. The map is a 16-bit word of the groups of 16 byte values in
// use, then a word for each group in use: the magic's first word names the
// groups, its other two are the first two groups' words, and the other
// groups each take one byte. No byte repeats four times, which would bring
// run lengths into the block.
std::string spelling(uint64_t magic, size_t n, unsigned seed) {
  const unsigned words[3] = {unsigned(magic >> 32) & 0xFFFF, unsigned(magic >> 16) & 0xFFFF, unsigned(magic) & 0xFFFF};
  std::vector<char> alphabet;
  unsigned used = 0;
  for (unsigned g = 0; g < 16; g++) {
    if (!(words[0] & (0x8000 >> g))) continue;
    const unsigned map = used < 2 ? words[1 + used] : 0x8000;
    for (unsigned i = 0; i < 16; i++) {
      if (map & (0x8000 >> i)) alphabet.push_back(char(g * 16 + i));
    }
    used++;
  }
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    const char ch = alphabet[rng() % alphabet.size()];
    if (s.size() >= 3 && s[s.size() - 1] == ch && s[s.size() - 2] == ch && s[s.size() - 3] == ch) continue;
    s.push_back(ch);
  }
  return s;
}

TEST(Bzip2Blocks, AMagicInsideABlockFallsBackToTheSequentialDecoder) {
  // Level 1: blocks of 100 kB; 250 kB of spelled bytes fill at least one
  // block whole.
  const std::string before = sample(230000, 71), after = sample(330000, 72);
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"a block magic in the middle block", before + spelling(c::detail::kBzip2BlockMagic, 250000, 1) + after},
      {"an end magic in the middle block", before + spelling(c::detail::kBzip2EndMagic, 250000, 2) + after},
      {"a block magic in the first block", spelling(c::detail::kBzip2BlockMagic, 250000, 3) + after},
      {"an end magic in the last block", before + spelling(c::detail::kBzip2EndMagic, 250000, 4)},
  };
  for (const auto& k : cases) {
    const std::string packed = bzip2At(k.data, 1);
    const auto marks = marksOf(packed);
    bool inside = false;
    for (size_t i = 0; i + 1 < marks.size(); i++) inside |= marks[i + 1].bit - marks[i].bit == 105;
    ASSERT_TRUE(inside) << k.what << ": the fixture holds no magic inside a block";
    for (size_t threads : {2, 5}) {
      Partial p = decodeOn(threads, packed);
      EXPECT_EQ(p.error, "") << k.what << ", threads " << threads;
      EXPECT_TRUE(p.out == k.data) << k.what << ", threads " << threads << ": got " << p.out.size() << " bytes";
    }
    // Within a file of two streams, the second decodes as well.
    expectAsSequential(packed + bzip2At(after, 1), std::string(k.what) + ", then a stream");
  }
}

TEST(Bzip2Blocks, DamageAndCutsGiveTheBytesAndMessageOfTheSequentialDecoder) {
  const std::string data = sample(700000, 81);
  const std::string packed = bzip2At(data, 1);
  const auto marks = marksOf(packed);
  ASSERT_GE(marks.size(), 5u);  // four blocks and the end
  ASSERT_TRUE(marks.back().end);
  const size_t last = marks.size() - 2;  // the last block
  // A bit well inside block i's coded data, and one of its checksum.
  auto inside = [&](size_t i) { return (marks[i].bit + marks[i + 1].bit) / 2; };
  auto checksum = [&](size_t i) { return marks[i].bit + 48 + 13; };
  struct Case {
    std::string what;
    std::string input;
    bool cut = false;
  };
  std::vector<Case> cases = {
      {"first block damaged", flipBit(packed, inside(0))},
      {"middle block damaged", flipBit(packed, inside(last / 2))},
      {"last block damaged", flipBit(packed, inside(last))},
      {"first block's checksum", flipBit(packed, checksum(0))},
      {"middle block's checksum", flipBit(packed, checksum(last / 2))},
      {"last block's checksum", flipBit(packed, checksum(last))},
      {"a middle block's magic", flipBit(packed, marks[last / 2].bit + 20)},
      {"the end magic", flipBit(packed, marks.back().bit + 7)},
      {"the stream's checksum, every block right", flipBit(packed, marks.back().bit + 48 + 5)},
      {"two blocks damaged", flipBit(flipBit(packed, inside(1)), inside(last))},
  };
  // A cut at every block boundary: before the magic's byte, inside it, and
  // after the magic; and a cut inside every block.
  for (size_t i = 0; i < marks.size(); i++) {
    const size_t at = marks[i].bit / 8;
    for (size_t cut : {at, at + 1, at + 6, size_t(inside(std::min(i, last)) / 8)}) {
      cases.push_back({"cut at byte " + std::to_string(cut) + " of " + std::to_string(packed.size()),
                       packed.substr(0, cut), true});
    }
  }
  cases.push_back({"the stream's checksum cut off", packed.substr(0, packed.size() - 2), true});
  const std::string good = bzip2At(data.substr(0, 150000), 1);
  for (const auto& k : cases) {
    // Each is a fault; the sequential decoder says which.
    ASSERT_NE(decodeOn(1, k.input).error, "") << k.what;
    expectAsSequential(k.input, k.what);
    if (!k.cut) expectAsSequential(good + k.input, k.what + ", after a good stream");
  }
}

}  // namespace
}  // namespace codecstest

/*
 * Checks the bzip2 reader on damaged headers, on joined streams and on files decoded by several
 * threads. Inputs are built from separately packed pieces, so a test knows which plain bytes
 * belong to which stream and can damage or replace one of them. The threaded tests run each input
 * with one thread and with four and expect the same bytes and the same message from both.
 */
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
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
  // Sizes run from 50000 to 68943 and each piece has its own seed, so streams put out in the wrong
  // order would show in the comparison.
  std::vector<std::string> small;
  for (unsigned i = 0; i < 20; i++) small.push_back(sample(50000 + i * 997, 100 + i));
  const Streams many = streamsOf(small);
  // Random bytes hardly compress, which keeps the packed stream large; the assertion below makes
  // sure it really exceeds the limit. The fixed seed repeats the same data on each run.
  std::string random(3u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : random) ch = char(rng());
  const std::string longStream = bzip2Of(random);  // three blocks, beyond the stream size cut out
  ASSERT_GT(longStream.size(), c::detail::kBzip2MaxStream);
  const std::string zeros(30u << 20, '\0');       // decodes to more than one stream may hold
  // A stream that decodes to nothing. A read of 0 bytes means the end to decodePartial(), so the
  // reader must pass over such a stream without returning 0 while others follow.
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
  // Skips only now, so the table above is checked even where pbzip2 is missing.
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

}  // namespace
}  // namespace codecstest

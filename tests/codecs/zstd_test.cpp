/*
 * Decodes Zstandard input and checks the bytes or the exact error message that come out. Small
 * frames are put together byte by byte, so that a header can declare a window or size its content
 * does not have; larger ones come from zstdOf or the zstd command-line tool. The first tests go
 * through openZstd, while the later ones compare openZstdThreads with openZstdDirect, whose result
 * is the reference. Input readers that fail or record their destruction check error order and
 * cleanup.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/direct.h"
#include "pkg/unpack/codecs/zstd_frames.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

// A frame with the given window log, a four-byte content size and one raw
// block, without checksum.
std::string frameWithWindowLog(int windowLog, const std::string& content) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += char(0x80);                      // four-byte content size, not single-segment
  // The exponent has five bits and counts from 10, so windowLog must be 10 to 41. For 29 the byte
  // is 19 << 3 = 0x98 and the window 1 << 29 bytes, which is 512 MiB.
  f += char((windowLog - 10) << 3);     // exponent, no mantissa
  for (int i = 0; i < 4; i++) f += char(content.size() >> (8 * i));
  // Bit 0 marks the last block, bits 1 and 2 the type (0 is raw), and the size starts at bit 3.
  // For "hello" that is 1 | 5 << 3 = 41, stored as the bytes 0x29, 0, 0.
  uint32_t block = 1 | uint32_t(content.size()) << 3;  // last, raw
  for (int i = 0; i < 3; i++) f += char(block >> (8 * i));
  return f + content;
}

std::string skippable(const std::string& payload) {
  std::string f("\x53\x2a\x4d\x18", 4);
  // The length goes out lowest byte first: for "meta" the bytes are 4, 0, 0, 0, which makes the
  // whole frame 8 + 4 = 12 bytes.
  for (int i = 0; i < 4; i++) f += char(payload.size() >> (8 * i));
  return f + payload;
}

// A single-segment frame: its window is its (eight-byte) content size.
std::string singleSegmentFrame(uint64_t contentSize, const std::string& content) {
  std::string f("\x28\xb5\x2f\xfd\xe0", 5);
  // contentSize is written as given and not checked against content, so callers can declare 6
  // bytes and supply the five of "hello".
  for (int i = 0; i < 8; i++) f += char(contentSize >> (8 * i));
  uint32_t block = 1 | uint32_t(content.size()) << 3;
  for (int i = 0; i < 3; i++) f += char(block >> (8 * i));
  return f + content;
}

TEST(Zstd, WindowUpTo512MiBOnly) {
  // Whole frames in one buffer and frames fed byte by byte take different
  // paths through libzstd; the limit must hold on both.
  for (size_t chunk : {SIZE_MAX, size_t{1}}) {
    for (const std::string& good : {frameWithWindowLog(29, "hello"), singleSegmentFrame(5, "hello")}) {
      auto ok = decode(c::openZstd, good, 65536, chunk);
      ASSERT_TRUE(ok.ok()) << ok.error().message();
      EXPECT_EQ(*ok, "hello");
    }
    // Each of these holds only a few bytes of data, so the refusal has to come from the header.
    // (1u << 29) + 1 is a single byte over the limit, and the frame behind zstdOf("a") shows that
    // later headers are checked too.
    for (const std::string& big : {frameWithWindowLog(30, "hello"), frameWithWindowLog(31, "hello"),
                                   zstdOf("a") + frameWithWindowLog(30, "hello"),
                                   singleSegmentFrame((1u << 29) + 1, "hello")}) {
      auto r = decode(c::openZstd, big, 65536, chunk);
      ASSERT_FALSE(r.ok()) << chunk;
      EXPECT_EQ(r.error().message(), "zstd: frame window is larger than 512 MiB") << chunk;
    }
  }
}

TEST(Zstd, FrameMustHoldItsDeclaredSize) {
  // libzstd checks the declared size only when the frame is decoded in one
  // go; reads smaller than the frame must meet the same check.
  for (size_t out : {size_t{1}, size_t{4}, size_t{65536}}) {
    // These frames end before reaching their declared size. In frameWithWindowLog the magic takes
    // bytes 0 to 3, the descriptor 4 and the window 5, so byte 6 is the low byte of the size:
    // replacing it turns a declared 5 into 9.
    for (const std::string& shortOfIt : {singleSegmentFrame(93, ""), singleSegmentFrame(6, "hello"),
                                         frameWithWindowLog(20, "hello").replace(6, 1, "\x09"),
                                         zstdOf("a") + singleSegmentFrame(93, "")}) {
      auto r = decode(c::openZstd, shortOfIt, out);
      ASSERT_FALSE(r.ok()) << out;
      EXPECT_EQ(r.error().message(), "zstd: data is corrupt") << out;
    }
    // One byte more than declared must fail as well; the message is left open here. The good input
    // after it ends with a frame that declares 0 bytes and holds none, which is no error.
    EXPECT_FALSE(decode(c::openZstd, singleSegmentFrame(4, "hello"), out).ok()) << out;
    auto ok = decode(c::openZstd, singleSegmentFrame(5, "hello") + skippable("x") + singleSegmentFrame(0, ""), out);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(*ok, "hello");
    // A legacy (v0.7) frame, which libzstd decodes, is left to it: this one
    // declares 80 bytes and holds one empty last block.
    auto legacy = decode(c::openZstd, std::string("\x27\xb5\x2f\xfd\x24\x50\x00\x00\x00", 9), out);
    ASSERT_TRUE(legacy.ok()) << legacy.error().message();
    EXPECT_EQ(*legacy, "");
  }
}

TEST(Zstd, ChecksumIsVerifiedWhenPresent) {
  const std::string data = sample(100000, 70);
  for (bool sum : {false, true}) {
    auto out = decode(c::openZstd, zstdOf(data, sum));
    ASSERT_TRUE(out.ok()) << sum << ": " << out.error().message();
    EXPECT_TRUE(*out == data);
  }
  std::string bad = zstdOf(data, true);
  bad.back() = char(bad.back() ^ 1);
  auto r = decode(c::openZstd, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zstd: checksum mismatch");
}

TEST(Zstd, SkippableFramesAnywhereAreIgnored) {
  const std::string a = sample(5000, 71), b = sample(7000, 72);
  // The last skippable frame has 300000 bytes of payload and no data frame behind it, so the
  // decoder must skip it whole and then report a clean end.
  auto out = decode(c::openZstd, skippable("meta") + zstdOf(a) + skippable("") + zstdOf(b, false) +
                                     skippable(std::string(300000, 's')));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

// Past its first mebibyte a stream is decoded on the read-ahead thread.
TEST(Zstd, LongStreamsThroughTheReadAheadThread) {
  const std::string data = sample(5 << 20, 75);
  const std::string packed = zstdOf(data);
  // One read size is far below and the other well above the first mebibyte, so the change to the
  // thread falls between reads in one run and inside a read's range in the other.
  for (size_t buf : {size_t{7}, size_t{3} << 20}) {
    auto out = decode(c::openZstd, packed, buf);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(*out == data) << buf;
  }
  std::string bad = packed;
  // The checksum stands at the very end of the frame, so the mismatch is found long after the
  // first mebibyte and has to travel from the thread to the reader.
  bad.back() = char(bad.back() ^ 1);
  auto r = decode(c::openZstd, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "zstd: checksum mismatch");

  std::atomic<bool> destroyed{false};
  {
    auto early = c::openZstd(std::make_unique<MemReader>(packed, 4096, &destroyed));
    ASSERT_TRUE(early.ok());
    // 2 MiB is past the point where the thread takes over and short of the 5 MiB in the stream, so
    // the reader is dropped with decoding unfinished.
    std::string got(2 << 20, '\0');
    auto n = base::readFull(**early, got.data(), got.size());
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(got == data.substr(0, got.size()));
  }
  EXPECT_TRUE(destroyed);
}

std::string flipped(std::string s, size_t at) {
  s[at] = char(s[at] ^ 0x20);
  return s;
}

// Frames that declare their size are decoded whole on workers; wherever
// that path cannot vouch for a frame the sequential decoder takes over
// from that frame, so bytes and message are exactly the sequential ones.
TEST(Zstd, FramesOnWorkersGiveWhatTheSequentialDecoderGives) {
  std::vector<std::string> data, packed;
  // The sizes differ by 4099 bytes, so a frame given out in the wrong place would show. Frames 1,
  // 4, 7 and 10 carry no checksum; 5 and 11 do, which the checksum cases below rely on.
  for (unsigned i = 0; i < 12; i++) {
    data.push_back(sample(150000 + i * 4099, 80 + i));
    packed.push_back(zstdOf(data.back(), i % 3 != 1));
  }
  auto join = [&](size_t from, size_t to) {
    std::string d, p;
    for (size_t i = from; i < to; i++) {
      d += data[i];
      p += packed[i];
    }
    return std::pair{d, p};
  };
  const auto [all, file] = join(0, 12);
  // Frame 5 is in neither head nor tail, so that a case can put its own frame in the gap.
  const auto [head, headFile] = join(0, 5);
  const auto [tail, tailFile] = join(6, 12);
  const std::string big = sample(c::detail::kZstdFrameMax + 1, 90);
  const std::string unsized = zstdOf(data[5], true, false);
  const std::string lastCut = headFile + packed[5].substr(0, packed[5].size() / 2);
  const std::string legacy("\x27\xb5\x2f\xfd\x24\x50\x00\x00\x00", 9);
  // whole stops at the handover, even if later frames would suit the workers: a frame without its
  // size behind five good ones gives 5, though six more follow. Skippable frames small enough to
  // hold do not count and do not end the run, so that case gives 5 + 6 = 11; empty frames do
  // count, giving 1 + 5 + 1 + 1 = 8.
  struct Case {
    const char* what;
    std::string input;
    const char* error;  // "" for a clean end
    uint64_t whole;     // frames the workers give out before any handover
  } cases[] = {
      {"many frames", file, "", 12},
      {"one small frame", packed[0], "", 1},
      {"a frame without its size in the middle", headFile + unsized + tailFile, "", 5},
      {"a frame without its size first", unsized + file, "", 0},
      {"a frame too large to hold", headFile + zstdOf(big) + tailFile, "", 5},
      {"skippable frames between", skippable("x") + headFile + skippable(std::string(70000, 's')) + tailFile, "", 11},
      {"a skippable frame too large to hold", headFile + skippable(std::string(3u << 20, 's')) + tailFile, "", 5},
      {"empty frames", zstdOf("") + headFile + singleSegmentFrame(0, "") + zstdOf("", false), "", 8},
      {"window at the limit", headFile + frameWithWindowLog(29, "hello") + tailFile, "", 12},
      {"window over the limit", headFile + frameWithWindowLog(30, "hello") + tailFile,
       "zstd: frame window is larger than 512 MiB", 5},
      {"single segment over the limit", headFile + singleSegmentFrame((1u << 29) + 1, "hello"),
       "zstd: frame window is larger than 512 MiB", 5},
      {"damaged first frame", flipped(file, packed[0].size() / 2), "zstd: data is corrupt", 0},
      {"damaged middle frame", headFile + flipped(packed[5], packed[5].size() / 2) + tailFile, "zstd: data is corrupt", 5},
      {"damaged last frame", file.substr(0, file.size() - packed[11].size()) + flipped(packed[11], 300),
       "zstd: checksum mismatch", 11},
      {"checksum wrong", headFile + flipped(packed[5], packed[5].size() - 1) + tailFile, "zstd: checksum mismatch", 5},
      {"declared size short of the data", headFile + singleSegmentFrame(4, "hello"), "zstd: data is corrupt", 5},
      {"declared size beyond the data", headFile + singleSegmentFrame(6, "hello") + tailFile, "zstd: data is corrupt", 5},
      {"cut at a frame boundary", headFile, "", 5},
      {"cut inside a frame", lastCut, "zstd: unexpected EOF", 5},
      {"cut inside a header", headFile + packed[5].substr(0, 5), "zstd: unexpected EOF", 5},
      {"cut inside a checksum", headFile + packed[5].substr(0, packed[5].size() - 2), "zstd: unexpected EOF", 5},
      {"cut inside a skippable frame", headFile + skippable("meta").substr(0, 10), "zstd: unexpected EOF", 5},
      {"a legacy frame after", headFile + legacy, "", 5},
      {"not zstd after", headFile + "garbage!", "zstd: invalid header", 5},
      {"empty", "", "zstd: unexpected EOF", 0},
  };
  for (const auto& k : cases) {
    const Partial want = decodePartial(c::detail::openZstdDirect(mem(k.input, 70000)));
    EXPECT_EQ(want.error, k.error) << k.what;
    for (size_t threads : {1, 4}) {
      for (size_t chunk : {size_t{70000}, size_t{1} << 20}) {
        auto r = c::detail::openZstdThreads(mem(k.input, chunk), threads);
        ASSERT_TRUE(r.ok()) << k.what;
        // The read loop is written out here because the reader must still be alive when
        // zstdWholeFrames asks it for its count below.
        Partial got;
        std::string buf(50000, '\0');
        for (;;) {
          auto n = (*r)->read(buf.data(), buf.size());
          if (!n) {
            got.error = n.error().message();
            break;
          }
          if (*n == 0) break;
          got.out.append(buf, 0, *n);
        }
        EXPECT_EQ(got.error, want.error) << k.what << ", threads " << threads;
        // Both runs must give exactly the same bytes, even when they end in an error, since the
        // handover happens at the start of a frame.
        EXPECT_TRUE(got.out == want.out) << k.what << ", threads " << threads << ": " << got.out.size()
                                         << " bytes, sequentially " << want.out.size();
        EXPECT_EQ(c::detail::zstdWholeFrames(**r), k.whole) << k.what << ", threads " << threads;
      }
    }
  }
  // The table only holds the two decoders against each other, so these three compare with the
  // original data and would catch a fault common to both. The legacy frame adds no bytes, hence
  // head alone.
  const Partial ok = decodePartial(c::detail::openZstdThreads(mem(file), 4));
  EXPECT_TRUE(ok.out == all);
  EXPECT_TRUE(decodePartial(c::detail::openZstdThreads(mem(headFile + legacy), 4)).out == head);
  EXPECT_TRUE(decodePartial(c::detail::openZstdThreads(mem(tailFile), 4)).out == tail);
}

// A failure of the input itself comes after every byte before it, as
// from the sequential decoder, and a reader dropped early stops its workers.
TEST(Zstd, FramesOnWorkersPassTheInputsFailureOnInOrder) {
  std::string file, all;
  for (unsigned i = 0; i < 8; i++) {
    all += sample(200000, 120 + i);
    file += zstdOf(sample(200000, 120 + i));
  }
  struct FailAfter : base::Reader {
    FailAfter(std::string d, size_t n) : data(std::move(d)), left(n) {}
    base::Result<size_t> read(char* buf, size_t n) override {
      // Fails in place of reporting an end, so even a cut at file.size(), behind the last complete
      // frame, must end in this error.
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
  for (size_t cut : {size_t{0}, file.size() / 3, file.size() - 1, file.size()}) {
    const Partial want = decodePartial(c::detail::openZstdDirect(std::make_unique<FailAfter>(file, cut)));
    const Partial got = decodePartial(c::detail::openZstdThreads(std::make_unique<FailAfter>(file, cut), 4));
    EXPECT_EQ(got.error, "read archive: input/output error") << cut;
    EXPECT_EQ(got.error, want.error) << cut;
    EXPECT_TRUE(got.out == all.substr(0, got.out.size())) << cut;
    // The sequential decoder may already have given out part of the frame that the failure cut,
    // while the workers give out whole frames. Each frame holds 200000 bytes, so the workers may
    // fall behind by no more than that.
    EXPECT_LE(want.out.size(), got.out.size() + 200000) << cut;
  }
  std::atomic<bool> destroyed{false};
  {
    auto early = c::detail::openZstdThreads(std::make_unique<MemReader>(file, 4096, &destroyed), 4);
    ASSERT_TRUE(early.ok());
    // 300000 bytes end in the middle of the second of eight frames, so the reader is dropped with
    // finished and unfinished work still in hand.
    std::string got(300000, '\0');
    auto n = base::readFull(**early, got.data(), got.size());
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(got == all.substr(0, got.size()));
  }
  EXPECT_TRUE(destroyed);
}

TEST(Zstd, ReadsWhatTheZstdToolWritesConcatenated) {
  const std::string a = sample(500000, 73), b = sample(100, 74);
  auto one = runTool("/usr/bin/zstd", {"-c", "-q", "-19"}, a);
  auto two = runTool("/usr/bin/zstd", {"-c", "-q", "--no-check"}, b);
  if (!one || !two) GTEST_SKIP() << "zstd tool not available";
  // Reading one byte at a time across the join checks that the second frame, written without a
  // checksum, is decoded after the first one, which has its own settings.
  auto out = decode(c::openZstd, *one + *two, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

}  // namespace
}  // namespace codecstest

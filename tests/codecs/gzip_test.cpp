// gzip members and their checks, raw DEFLATE for zip, and the two
// DEFLATE engines agreeing byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>


#include "fixtures.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/inflate.h"

namespace codecstest {
namespace {

namespace c = pkg::unpack::codecs;

// A member with every optional header field (extra, name, comment and the
// header CRC), written by zlib.
std::string gzipWithHeaderFields(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  std::string extra = "AB\x04\x00wxyz";
  h.extra = reinterpret_cast<Bytef*>(extra.data());
  h.extra_len = uInt(extra.size());
  h.name = reinterpret_cast<Bytef*>(const_cast<char*>("file.tar"));
  h.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
  h.hcrc = 1;
  deflateSetHeader(&zs, &h);
  std::string out(deflateBound(&zs, uLong(data.size())) + 256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

base::Result<std::string> gunzip(const std::string& packed, size_t buf = 65536) {
  return decode(c::openGzip, packed, buf);
}

TEST(Gzip, HeaderFieldsAreSkippedAndTheHeaderCrcChecked) {
  const std::string data = sample(50000);
  std::string packed = gzipWithHeaderFields(data);
  ASSERT_EQ(packed[3] & 0x1e, 0x1e);  // FHCRC, FEXTRA, FNAME, FCOMMENT
  auto out = gunzip(packed);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == data);

  // The header CRC sits right after the comment's terminating zero.
  size_t hcrc = packed.find("a comment") + sizeof "a comment";
  packed[hcrc] = char(packed[hcrc] ^ 1);
  auto bad = c::openGzip(mem(packed));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "gzip: header checksum mismatch");
}

TEST(Gzip, BadHeadersFailAtOpen) {
  const std::string good = gzipOf("hello");
  struct Case {
    const char* what;
    std::string input;
    const char* message;
  } cases[] = {
      {"empty", "", "gzip: unexpected EOF"},
      {"cut magic", "\x1f", "gzip: unexpected EOF"},
      {"not gzip", "plain text", "gzip: invalid header"},
      {"cut header", good.substr(0, 6), "gzip: unexpected EOF"},
      {"method 7", std::string("\x1f\x8b\x07", 3) + good.substr(3), "gzip: unsupported compression method"},
      {"reserved flag", good.substr(0, 3) + "\x20" + good.substr(4), "gzip: invalid header"},
  };
  for (const auto& k : cases) {
    auto r = c::openGzip(mem(k.input));
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.message) << k.what;
  }
}

TEST(Gzip, TrailerChecksAreVerified) {
  const std::string data = sample(100000, 5);
  const std::string packed = gzipOf(data);
  struct Case {
    size_t fromEnd;  // the damaged byte, counted from the end
    const char* message;
  } cases[] = {{8, "gzip: checksum mismatch"}, {5, "gzip: checksum mismatch"},
               {4, "gzip: length mismatch"}, {1, "gzip: length mismatch"}};
  for (const auto& k : cases) {
    std::string bad = packed;
    bad[bad.size() - k.fromEnd] = char(bad[bad.size() - k.fromEnd] ^ 0x10);
    auto r = c::openGzip(mem(bad));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string out;
    auto s = base::readAll(**r, out);
    ASSERT_FALSE(s.ok()) << k.fromEnd;
    EXPECT_EQ(s.error().message(), k.message) << k.fromEnd;
  }
}

TEST(Gzip, MembersDecodeAsOneStreamIncludingEmptyOnes) {
  const std::string a = sample(3 << 20, 2), b = sample(1000, 3);
  auto out = gunzip(gzipOf(a) + gzipOf("") + gzipOf(b, 1) + gzipOf(""), 7);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b) << out->size();
}

TEST(Gzip, ReadsWhatTheGzipToolWrites) {
  const std::string a = sample(400000, 8), b = sample(5000, 9);
  auto one = runTool("/usr/bin/gzip", {"-c", "-9"}, a);
  auto two = runTool("/usr/bin/gzip", {"-c", "-1"}, b);
  if (!one || !two) GTEST_SKIP() << "gzip tool not available";
  auto out = gunzip(*one + *two, 1000);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == a + b);
}

// A body decoded as the fetcher does it: pushed in pieces of `piece` bytes.
Partial gunzipPushed(const std::string& packed, size_t piece) {
  c::GzipPush push;
  Partial got;
  auto out = [&got](const char* d, size_t n) {
    got.out.append(d, n);
    return base::Status{};
  };
  for (size_t at = 0; at < packed.size(); at += piece) {
    if (auto s = push.feed(packed.data() + at, std::min(piece, packed.size() - at), out); !s) {
      got.error = s.error().message();
      return got;
    }
  }
  if (auto s = push.finish(out); !s) got.error = s.error().message();
  return got;
}

// The fetcher's Content-Encoding path and the archive layer are one decoder:
// whatever a file gives, a body gives too, in pieces of any size, up to the
// same error at the same point.
TEST(Gzip, PushedBodiesDecodeAsFilesDo) {
  const std::string a = sample(200000, 4), b = sample(3000, 6);
  const std::string packed = gzipOf(a);
  std::string hcrcDamaged = gzipWithHeaderFields(b);
  hcrcDamaged[hcrcDamaged.find("a comment") + sizeof "a comment"] ^= 1;
  std::string crcDamaged = packed;
  crcDamaged[crcDamaged.size() - 8] ^= 0x10;
  std::string bodyDamaged = gzipOf(b, 1);
  bodyDamaged[bodyDamaged.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"one member", packed},
      {"members with empty ones and header fields", gzipOf("") + packed + gzipWithHeaderFields(b) + gzipOf("")},
      {"cut in the trailer", packed.substr(0, packed.size() - 4)},
      {"cut in the body", packed.substr(0, packed.size() / 2)},
      {"cut in a later header", packed + gzipWithHeaderFields(b).substr(0, 15)},
      {"trailing junk", packed + "trailing junk"},
      {"one stray byte", packed + "\x1f"},
      {"not gzip", "plain bytes"},
      {"method 7", std::string("\x1f\x8b\x07", 3) + packed.substr(3)},
      {"header crc", hcrcDamaged},
      {"data crc", crcDamaged},
      {"damaged body", bodyDamaged},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Partial file = decodePartial(c::openGzip(mem(k.input)));
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, k.input.size()}) {
      SCOPED_TRACE(piece);
      const Partial body = gunzipPushed(k.input, piece);
      EXPECT_EQ(body.error, file.error);
      // A file's decoding stops at its read size; a body's at its piece.
      if (file.error.empty()) {
        EXPECT_TRUE(body.out == file.out) << body.out.size();
      }
    }
  }
}

// The one point where the two differ, on purpose: a file with no member is
// cut off, an HTTP body of no bytes is empty content.
TEST(Gzip, AnEmptyBodyIsEmptyContentAndAnEmptyFileIsNot) {
  const Partial body = gunzipPushed("", 1);
  EXPECT_EQ(body.error, "");
  EXPECT_EQ(body.out, "");
  EXPECT_EQ(decodePartial(c::openGzip(mem(""))).error, "gzip: unexpected EOF");
  // A body of one byte is no longer empty.
  EXPECT_EQ(gunzipPushed("\x1f", 1).error, "gzip: unexpected EOF");
}

// Once failed, a pushed body stays failed: the fetcher must not get
// content decoded past damage.
TEST(Gzip, PushedBodyStaysFailedAndPassesOutputErrorsOn) {
  const std::string packed = gzipOf(sample(100000, 7));
  c::GzipPush push;
  size_t calls = 0;
  auto refuse = [&calls](const char*, size_t) {
    calls++;
    return base::Status(base::Error("disk full"));
  };
  auto s = push.feed(packed.data(), packed.size(), refuse);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "disk full");
  auto again = push.finish([](const char*, size_t) { return base::Status{}; });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "disk full");
  EXPECT_EQ(calls, 1u);
}

TEST(Gzip, EarlyDestructionStopsTheReadAheadThread) {
  // 64 MiB of output: far more than the read-ahead may hold.
  std::string data(64 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = char(i >> 12);
  const std::string packed = gzipOf(data, 1);
  for (size_t readFirst : {size_t{0}, size_t{1}, size_t{3 << 20}}) {
    std::atomic<bool> destroyed{false};
    {
      auto r = c::openGzip(std::make_unique<MemReader>(packed, 65536, &destroyed));
      ASSERT_TRUE(r.ok()) << r.error().message();
      std::string got(readFirst, '\0');
      auto n = base::readFull(**r, got.data(), got.size());
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, readFirst);
      EXPECT_TRUE(got == data.substr(0, readFirst));
    }
    EXPECT_TRUE(destroyed) << "the compressed input outlived the reader";
  }
}

TEST(DeflateRaw, StopsAtTheEndOfTheStream) {
  const std::string data = sample(123456, 4);
  // Zip sections end with the stream; anything after it is not data.
  auto out = decode(c::openDeflateRaw, deflateRawOf(data) + "PK\x07\x08 more", 5);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(*out == data);
}

TEST(DeflateRaw, StoredAndFixedBlocks) {
  for (int level : {0, 1, 9}) {
    for (const std::string& data : {std::string("a"), std::string(70000, 'q'), sample(70000, 6)}) {
      auto out = decode(c::openDeflateRaw, deflateRawOf(data, level), 3);
      ASSERT_TRUE(out.ok()) << level << ": " << out.error().message();
      EXPECT_TRUE(*out == data) << level;
    }
  }
}

TEST(DeflateRaw, InvalidBlockTypeFails) {
  auto out = decode(c::openDeflateRaw, std::string("\x07\x00\x00", 3));
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), ::testing::StartsWith("flate: "));
}

// Both engines must end a stream at its last byte, since the gzip trailer
// and the next member follow it directly.
TEST(Inflaters, AgreeAndStopAtTheStreamsLastByte) {
  namespace d = c::detail;
  struct Engine {
    const char* name;
    std::unique_ptr<d::Inflater> (*make)();
  } engines[] = {{"zlib", d::makeZlibInflater}, {"isa-l", d::makeIsalInflater}};
  for (const std::string& data : {std::string(), std::string("x"), sample(150000, 21)}) {
    for (int level : {0, 1, 6, 9}) {
      const std::string raw = deflateRawOf(data, level);
      const std::string input = raw + std::string(1000, '\x01');
      for (const auto& e : engines) {
        for (auto [inChunk, outChunk] : {std::pair<size_t, size_t>{1, 1 << 20}, {3, 1}, {777, 4093},
                                          {SIZE_MAX, 1 << 20}}) {
          auto inf = e.make();
          std::string out;
          std::vector<uint8_t> buf(outChunk);
          size_t pos = 0, giveBack = 0;
          bool done = false;
          while (!done) {
            auto s = inf->run(reinterpret_cast<const uint8_t*>(input.data()) + pos,
                              std::min(input.size() - pos, inChunk),
                              buf.data(), buf.size());
            ASSERT_TRUE(s.ok()) << e.name << ": " << s.error().message();
            ASSERT_TRUE(s->consumed > 0 || s->produced > 0 || s->done) << e.name << " stalled";
            pos += s->consumed;
            out.append(reinterpret_cast<char*>(buf.data()), s->produced);
            done = s->done;
            giveBack = s->giveBack;
          }
          ASSERT_LE(giveBack, d::Inflater::kMaxGiveBack);
          EXPECT_EQ(pos - giveBack, raw.size()) << e.name << " level " << level << " in " << inChunk << " out " << outChunk;
          EXPECT_TRUE(out == data) << e.name << " level " << level << " in " << inChunk << " out " << outChunk;
        }
      }
    }
  }
}

TEST(Inflaters, Crc32MatchesZlib) {
  const std::string data = sample(100003, 30);
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  uint32_t split = c::detail::crc32(c::detail::crc32(0, p, 1000), p + 1000, data.size() - 1000);
  EXPECT_EQ(split, ::crc32(0, p, uInt(data.size())));
}

}  // namespace
}  // namespace codecstest

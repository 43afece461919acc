// Damaged and hostile tar streams end in an error of the reading stage:
// no crash, no hang, no unbounded memory.
#include <cstring>

#include "unpack/fixture.h"

namespace unpacktest {
namespace {

// Feeds damaged tar streams to the unpacker and expects an error that names the reading stage, or
// the opening stage where a compression layer is refused at once. The first test builds a stream
// for each kind of damage, using setField to overwrite raw header bytes and paxThenFile to put a
// bad record before an ordinary file. The other two damage the compressed bytes around a valid
// tar. Most checks compare only the start of the message, because the detail after it differs by
// case.
class TarHostileTest : public UnpackTest {};

void setField(char* b, size_t off, size_t len, const std::string& v) {
  // Clearing the field first leaves NULs after a short value, so no digits of the old one remain.
  // A value longer than the field is cut to len and cannot run into the next field.
  std::memset(b + off, 0, len);
  std::memcpy(b + off, v.data(), std::min(len, v.size()));
}

// A pax header holding records, then an ordinary file it would apply to.
void paxThenFile(TarWriter& t, const std::string& records) {
  TarHeader h;
  h.type = 'x';
  h.name = "p";
  t.entry(h, records);
  t.file("f", "x");
}

TEST_F(TarHostileTest, BadStreamsFailInTheReadingStage) {
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> build;
  };
  const std::string big(600, 'z');
  const Case cases[] = {
      {"huge octal size",
       [](TarWriter& t) {
         TarHeader h;
         h.name = "f";
         // The size field is 12 bytes at offset 124. Eleven sevens in octal are 8589934591 bytes,
         // while the data holds 5.
         h.tweak = [](char* b) { setField(b, 124, 12, "77777777777"); };
         t.header(h);
         t.data("short");
       }},
      {"negative base-256 size",
       [](TarWriter& t) {
         TarHeader h;
         h.name = "f";
         // All bits set is -1 in base-256, and a size cannot be negative.
         h.tweak = [](char* b) { std::memset(b + 124, 0xff, 12); };
         t.header(h);
       }},
      {"overflowing base-256 size",
       [](TarWriter& t) {
         TarHeader h;
         h.name = "f";
         h.tweak = [](char* b) {
           // 0x80 marks a positive base-256 number. The eleven bytes after it give far more than
           // the 63 bits an int64_t can hold.
           b[124] = static_cast<char>(0x80);
           std::memset(b + 125, 0x7f, 11);
         };
         t.header(h);
       }},
      {"garbage in the size field",
       [](TarWriter& t) {
         TarHeader h;
         h.name = "f";
         h.tweak = [](char* b) { setField(b, 124, 12, "12x4"); };
         t.header(h);
       }},
      {"garbage in the mode field",
       [](TarWriter& t) {
         TarHeader h;
         h.name = "f";
         // The mode field is 8 bytes at offset 100, and 9 is not an octal digit.
         h.tweak = [](char* b) { setField(b, 100, 8, "9999"); };
         t.header(h);
       }},
      {"header cut short", [](TarWriter& t) { t.raw(std::string(100, 'a')); }},
      {"zero block then junk",
       [](TarWriter& t) {
         // A single zero block is accepted as the end only when nothing follows it; here a block
         // of other bytes does.
         t.raw(std::string(512, '\0'));
         t.raw(std::string(512, 'j'));
       }},
      {"pax record longer than its header",
       [](TarWriter& t) { paxThenFile(t, "99 path=x\n"); }},
      {"pax record without '='",
       [](TarWriter& t) { paxThenFile(t, "9 pathx\n\n"); }},
      {"pax record with zero length",
       [](TarWriter& t) { paxThenFile(t, "0 a=b\n"); }},
      {"pax header over a mebibyte",
       [](TarWriter& t) {
         TarHeader h;
         h.type = 'x';
         h.name = "p";
         // One byte over the mebibyte: 1048577.
         h.size = (1 << 20) + 1;
         t.header(h);
       }},
      {"pax path record over a mebibyte",
       [](TarWriter& t) {
         // Unlike the case above, all the data is present here, so the error cannot come from a
         // stream that is too short.
         t.pax({{"path", std::string((1 << 20) + 1, 'p')}});
         t.file("f", "x");
       }},
      {"pax record of an unused key cut short",
       [](TarWriter& t) {
         TarHeader h;
         h.type = 'x';
         h.name = "p";
         h.size = 3 << 20;
         t.header(h);
         // 3145728 equals 3 << 20, the size in the header, so record and header agree and the only
         // damage is that the data stops after about 100000 bytes.
         t.raw("3145728 comment=");
         t.raw(std::string(100000, 'c'));
       }},
      {"pax record of an unused key without its newline",
       [](TarWriter& t) { paxThenFile(t, "20 comment=abcdefghi"); }},
      {"pax size record not a number",
       [](TarWriter& t) {
         t.pax({{"size", "-5"}});
         t.file("f", "x");
       }},
      {"endless pax headers",
       [](TarWriter& t) {
         // Each pax header describes the entry after it, and that entry never comes. The reader
         // must end in an error, not treat this as a regular end.
         for (int i = 0; i < 5000; ++i) t.pax({{"comment", "again"}});
       }},
      {"GNU long name without an entry", [](TarWriter& t) { t.gnuLong('L', "name"); }},
      {"sparse map beyond the size",
       [](TarWriter& t) {
         t.pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "10"},
                {"GNU.sparse.name", "s"}});
         // In this form the map stands in the first data block: one region, at offset 5, 100 bytes
         // long. It ends at 105, past the real size of 10. The resize fills the block up to 512
         // bytes.
         std::string map = "1\n5\n100\n";
         map.resize(512, '\0');
         t.file("s", map + "x");
       }},
      {"sparse map not matching the data",
       [](TarWriter& t) {
         // The two regions of 3 bytes need 6 bytes of data, but the entry has 2.
         t.pax({{"GNU.sparse.map", "0,3,8,3"}, {"GNU.sparse.size", "20"}});
         t.file("s", "ab");
       }},
      {"sparse map overlapping",
       [](TarWriter& t) {
         // Bytes 2 and 3 are covered by both regions. The lengths add up to 6, which matches the
         // data, so the overlap is the only thing wrong.
         t.pax({{"GNU.sparse.map", "0,4,2,2"}, {"GNU.sparse.size", "20"}});
         t.file("s", "abcdef");
       }},
      {"sparse map count without entries",
       [&big](TarWriter& t) {
         t.pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "10"}});
         // The count promises 999999999999 regions and none follow. Reserving memory for the count
         // up front would exhaust it, so the map has to be checked as it is read.
         std::string map = "999999999999\n";
         map.resize(512, '\0');
         t.file("s", map + big);
       }},
      {"unknown sparse version",
       [](TarWriter& t) {
         t.pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}});
         t.file("s", "x");
       }},
      {"global header with a huge size",
       [](TarWriter& t) {
         TarHeader h;
         h.type = 'g';
         h.name = "g";
         // 1 << 60 does not fit in the octal digits of the size field, so the size is written in
         // base-256.
         h.base256Size = true;
         h.size = int64_t{1} << 60;
         t.header(h);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    TarWriter t;
    c.build(t);
    const std::string dest = path("o" + std::to_string(n++));
    // bad.tar is overwritten for each case, but the destination is new, so an error cannot stem
    // from files of the case before.
    std::string m = messageOf(pkg::unpack::unpackArchive(put("bad.tar", t.bytes()), dest));
    EXPECT_EQ(m.rfind("reading file in tar archive: ", 0), 0u) << c.what << ": " << m;
  }
}

TEST_F(TarHostileTest, DamagedCompressionLayerFailsInTheReadingStage) {
  TarWriter t;
  t.file("a", std::string(100000, 'a'));
  t.file("b", "b");
  t.end();
  std::string gz = gzipOf(t.bytes());
  // XOR with a nonzero value is certain to change the byte. The place in the middle lies in the
  // compressed data, between the gzip header and trailer.
  gz[gz.size() / 2] ^= 0x55;
  gz[gz.size() / 2 + 1] ^= 0x55;
  std::string m = messageOf(unpack(put("bad.tar.gz", gz)));
  EXPECT_EQ(m.rfind("reading file in tar archive: ", 0), 0u) << m;
  std::string cut = gzipOf(t.bytes());
  // 20 bytes take away the 8-byte gzip trailer and the end of the compressed data before it.
  cut.resize(cut.size() - 20);
  m = messageOf(pkg::unpack::unpackArchive(put("cut.tar.gz", cut), path("o2")));
  EXPECT_EQ(m.rfind("reading file in tar archive: ", 0), 0u) << m;
  m = messageOf(pkg::unpack::unpackArchive(put("junk.tar.xz", "not xz at all"), path("o3")));
  // The xz header is checked when the layer is set up, before any tar header is read, so the
  // message names the opening stage.
  EXPECT_EQ(m.rfind("opening tar archive for reading: wrapping file reader: ", 0), 0u) << m;
}

TEST_F(TarHostileTest, LayerChecksAfterTheEndBlocksAreVerified) {
  // The layers' checks lie after the tar's end blocks and its record padding:
  // a damaged or missing trailer must not pass as a complete archive.
  TarWriter t;
  t.file("f", std::string(5000, 'a'));
  t.end();
  // Adds 8192 zero bytes after the end blocks, so a reader that stops at those blocks has not yet
  // reached the layer's trailer.
  t.raw(std::string(8192, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto flip = [](std::string s, size_t fromEnd) {
    // fromEnd counts from 1, which is the last byte.
    s[s.size() - fromEnd] ^= 0x01;
    return s;
  };
  auto cut = [](std::string s, size_t n) {
    s.resize(s.size() - n);
    return s;
  };
  // A gzip stream ends in 4 bytes of CRC and 4 of length, so 8 from the end hits the CRC, 1 hits
  // the length, and cutting 8 removes both. bzip2 ends with a CRC over the whole stream, and the
  // xz footer is 12 bytes long.
  const Case cases[] = {
      {"crc.tar.gz", flip(gzipOf(t.bytes()), 8)},
      {"length.tar.gz", flip(gzipOf(t.bytes()), 1)},
      {"cut.tar.gz", cut(gzipOf(t.bytes()), 8)},
      {"crc.tar.bz2", flip(bzip2Of(t.bytes()), 2)},
      {"footer.tar.xz", cut(xzOf(t.bytes()), 12)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dest = path("o" + std::to_string(n++));
    std::string m = messageOf(pkg::unpack::unpackArchive(put(c.name, c.bytes), dest));
    EXPECT_EQ(m.rfind("reading file in tar archive: ", 0), 0u) << c.name << ": " << m;
  }
  // Intact, the same streams unpack.
  EXPECT_EQ(messageOf(unpack(put("good.tar.gz", gzipOf(t.bytes())))), "ok");
}

}  // namespace
}  // namespace unpacktest

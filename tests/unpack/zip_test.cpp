// Zip entries: modes by creating system, methods, Zip64, links, checksums,
// and central directories that lie.
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/unpack/entries.h"
#include "unpack/fixture.h"

namespace unpacktest {
namespace {

// Writes the finished archive under the fixed name a.zip and returns the path for unpacking. Tests
// that need another name or other finish() options call put() themselves.
class ZipTest : public UnpackTest {
 protected:
  std::string zip(ZipWriter& z, bool zip64End = false) { return put("a.zip", z.finish(zip64End)); }
};

// The upper 16 bits of the attributes carry the whole Unix mode, file type included, so callers
// pass 0100644 and not just 0644; that becomes 0x81a40000. The creator stays at its default of 3.
ZipEntryOptions unixEntry(const std::string& name, const std::string& data, uint32_t mode) {
  ZipEntryOptions s;
  s.name = name;
  s.data = data;
  s.externalAttrs = mode << 16;
  return s;
}

// Takes the attributes raw, because their meaning depends on the creator. The name must not be
// empty, since its last character decides whether the entry gets data.
ZipEntryOptions systemEntry(uint8_t creator, const std::string& name, uint32_t attrs) {
  ZipEntryOptions s;
  s.name = name;
  s.data = name.back() == '/' ? "" : "x";
  s.creator = creator;
  s.externalAttrs = attrs;
  return s;
}

TEST_F(ZipTest, ModesFollowTheCreatingSystem) {
  // With this umask a plainly created file could not be 0666, so the rows wanting 0666 show that
  // the mode is set regardless of it.
  UmaskGuard um(022);
  struct Case {
    uint8_t creator;
    const char* name;
    uint32_t attrs;
    mode_t want;
  };
  // Creators 3 and 19 take the mode from the upper half of the attributes. Creators 0, 10, 11 and
  // 14 use the MS-DOS bits, where 0x01 is read-only and 0x10 a directory: 0x21 has the read-only
  // bit and gives 0444. Creators 6 and 1 are expected to yield no permission bits at all, whatever
  // their attributes say.
  const Case cases[] = {
      {3, "unix-exec", 0100755u << 16, 0755},     {3, "unix-suid", 0104711u << 16, 04711},
      {19, "mac-file", 0100640u << 16, 0640},     {3, "unix-dir/", 0040750u << 16, 0750},
      {0, "dos-file", 0x20, 0666},                {0, "dos-ro", 0x21, 0444},
      {0, "dos-dir/", 0x10, 0755},                {14, "vfat-ro", 0x01, 0444},
      {10, "ntfs-file", 0x20, 0666},              {11, "ntfs11-file", 0x20, 0666},
      {6, "hpfs-file", 0x20, 0},                  {1, "amiga-file", 0x1234u << 16, 0},
      {0, "dos-dir-attr", 0x10, 0755},            {3, "unix-dir-by-mode", 0040700u << 16, 0700},
      // Java's zip writers record MS-DOS with no attributes, directories by name alone.
      {0, "dos-dir-by-name/", 0x00, 0755},        {0, "dos-ro-dir-by-name/", 0x01, 0555},
  };
  ZipWriter z;
  for (const Case& c : cases) z.add(systemEntry(c.creator, c.name, c.attrs));
  ASSERT_EQ(messageOf(unpack(zip(z))), "ok");
  for (const Case& c : cases) {
    std::string n = c.name;
    // Directory entries carry a trailing slash in the archive, but the unpacked path is looked up
    // without it.
    if (n.back() == '/') n.pop_back();
    EXPECT_EQ(outMode(n), c.want) << c.name;
  }
  // The wanted modes above hold no file type, so the type is checked separately. Neither name ends
  // in a slash, which leaves the attributes as the only sign of a directory.
  EXPECT_TRUE(S_ISDIR(testsupport::modeOf(out() + "/dos-dir-attr")));
  EXPECT_TRUE(S_ISDIR(testsupport::modeOf(out() + "/unix-dir-by-mode")));
  EXPECT_EQ(outFile("dos-file"), "x");
}

TEST_F(ZipTest, EveryMethodRoundTrips) {
  std::string data;
  // Repeatable text from numbers below 1000, with a line break at every thirteenth, gives the
  // compressors something to shrink. The largest product, 19999 * 7919, still fits an int.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919 % 1000) + (i % 13 ? " " : "\n");
  ZipWriter z;
  for (uint16_t m : {0, 8, 12, 93, 95}) {
    ZipEntryOptions s = unixEntry("m" + std::to_string(m), data, 0100644);
    s.method = m;
    z.add(s);
  }
  // Deflating nothing still yields a few bytes, so this entry has a compressed size above zero and
  // an uncompressed size of zero.
  ZipEntryOptions empty = unixEntry("empty", "", 0100644);
  empty.method = 8;
  z.add(empty);
  ASSERT_EQ(messageOf(unpack(zip(z))), "ok");
  for (int m : {0, 8, 12, 93, 95}) EXPECT_EQ(outFile("m" + std::to_string(m)), data) << m;
  EXPECT_EQ(outFile("empty"), "");
}

TEST_F(ZipTest, UnsupportedMethodEndsTheUnpackingAndKeepsEarlierEntries) {
  ZipWriter z;
  z.add(unixEntry("first", "1", 0100644));
  ZipEntryOptions bad = unixEntry("lzma-entry", "whatever", 0100644);
  // ZipWriter::add has no compressor for 14, so it stores the bytes as they are under that number.
  bad.method = 14;
  z.add(bad);
  z.add(unixEntry("never", "n", 0100644));
  std::string m = messageOf(unpack(zip(z)));
  // Finding the text at position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(m.rfind("reading file in zip archive: lzma-entry: open compressed file: ", 0), 0u) << m;
  EXPECT_EQ(outFile("first"), "1");
  // The entry after the failing one must not be reached.
  EXPECT_FALSE(outHas("never"));
}

TEST_F(ZipTest, ChecksumMismatchFailsTheEntrysWrite) {
  ZipWriter z;
  ZipEntryOptions s = unixEntry("f", "payload", 0100644);
  s.method = 8;
  // Only the recorded CRC is wrong, by one bit; the compressed data is intact. The mismatch can
  // therefore show only once the content has been read to its end.
  s.badCrc = true;
  z.add(s);
  std::string m = messageOf(unpack(zip(z)));
  EXPECT_EQ(m.rfind("reading file in zip archive: " + out() + "/f: writing file: ", 0), 0u) << m;
  EXPECT_EQ(outFile("f"), "payload");  // what was written stays

  ZipWriter z2;
  // For a link the data is the target, which is read and checked before the link is made. Unlike
  // the file above, a bad checksum here leaves nothing behind.
  ZipEntryOptions link = unixEntry("link", "target", 0120777);
  link.badCrc = true;
  z2.add(link);
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("l.zip", z2.finish()), path("o2"))),
            "reading file in zip archive: link: reading symlink target: zip: checksum error");
  EXPECT_FALSE(testsupport::exists(path("o2/link")));
}

TEST_F(ZipTest, Zip64RecordsAreRead) {
  ZipWriter z;
  ZipEntryOptions a = unixEntry("big/a", std::string(3000, 'a'), 0100600);
  a.zip64 = true;
  // Compression makes the two sizes differ, so a reader that took them from the extra field in the
  // wrong order would fail on this entry. The stored entry below has 1 for both.
  a.method = 8;
  z.add(a);
  ZipEntryOptions b = unixEntry("big/b", "b", 0100644);
  b.zip64 = true;
  z.add(b);
  // Passing true adds the Zip64 end record and its locator, and turns the plain end record's
  // counts, size and offset into all ones, so the directory has to be found through them.
  ASSERT_EQ(messageOf(unpack(zip(z, true))), "ok");
  EXPECT_EQ(outFile("big/a"), std::string(3000, 'a'));
  EXPECT_EQ(outMode("big/a"), 0600u);
  EXPECT_EQ(outFile("big/b"), "b");
}

TEST_F(ZipTest, SymbolicLinkEntriesAreTrimmedAndCreated) {
  ZipWriter z;
  z.add(unixEntry("target", "t", 0100644));
  z.add(unixEntry("link", "  \ttarget\n", 0120777));
  ZipEntryOptions abs = unixEntry("abs", "/etc/passwd", 0120777);
  abs.method = 8;
  z.add(abs);
  // Creator 0 has no Unix mode to mark a link, so this becomes an ordinary file with the text as
  // its content.
  ZipEntryOptions dos = systemEntry(0, "dos-link", 0x20);
  dos.data = "not a link";
  z.add(dos);
  // The explicit length keeps the bytes after the NUL. No link can have such a target, so the
  // entry is skipped with a log line and the unpacking still ends in success.
  z.add(unixEntry("nul", std::string("a\0b", 3), 0120777));
  // U+00A0 and U+3000 are white space, the é of caf\xc3\xa9 is not.
  z.add(unixEntry("wide", "\xc2\xa0" "caf\xc3\xa9" "\xe3\x80\x80", 0120777));
  const std::string archive = zip(z);
  auto [st, err] = unpackLogged(archive);
  ASSERT_EQ(messageOf(st), "ok");
  auto linkOf = [&](const std::string& n) {
    char buf[256];
    ssize_t k = ::readlink((out() + "/" + n).c_str(), buf, sizeof buf);
    return k < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(k));
  };
  EXPECT_EQ(linkOf("link"), "target");
  EXPECT_EQ(linkOf("abs"), "/etc/passwd");
  EXPECT_EQ(linkOf("wide"), "caf\xc3\xa9");
  EXPECT_EQ(outFile("dos-link"), "not a link");
  EXPECT_FALSE(outHas("nul"));
  EXPECT_TRUE(isSkipLog(err, "zip", "nul"));

  // The package reader takes the same targets out of the same entries.
  auto entries = pkg::unpack::openEntries(archive);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  for (;;) {
    auto e = (*entries)->next();
    ASSERT_TRUE(e.ok()) << e.error().message();
    // An empty value without an error marks the end of the archive.
    if (!e->has_value()) break;
    // The entry "nul" has no link on disk to compare with.
    if ((*e)->type != pkg::unpack::ArchiveEntry::Type::kSymlink || (*e)->name == "nul") continue;
    EXPECT_EQ((*e)->linkName, linkOf((*e)->name)) << (*e)->name;
  }
}

TEST_F(ZipTest, OverlongLinkTargetFailsInBothReaders) {
  ZipWriter z;
  // 65537 bytes, one more than 64 KiB.
  z.add(unixEntry("long", std::string(64 * 1024 + 1, 'a'), 0120777));
  const std::string archive = zip(z);
  const std::string want =
      "reading file in zip archive: long: reading symlink target: zip: symbolic link target too long";
  EXPECT_EQ(messageOf(unpack(archive)), want);
  EXPECT_FALSE(outHas("long"));
  // Opening succeeds, because the target is read only when next() reaches the entry; the error
  // then has the same text as from unpacking.
  auto entries = pkg::unpack::openEntries(archive);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  auto e = (*entries)->next();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), want);
}

// The same awkward entries in a tar and in a zip meet the same placement:
// each row's message differs only in the family's name.
TEST_F(ZipTest, PlacementReadsAsForTar) {
  struct Item {
    char kind;  // 'f' file, 'd' directory, 'l' symbolic link
    const char* name;
    const char* data;  // a link's target
  };
  struct Case {
    std::vector<Item> items;
    const char* want;  // KIND for the family, DEST for the destination; "ok" for success
    const char* skipped = "";  // the name in the one log line, if any
  };
  // The rows cover a file below a dangling link, a link over an existing file, a directory below a
  // file, and a file placed through a link that leads out of the destination. Only the last is
  // skipped and logged, and the entry after it is still unpacked.
  const Case cases[] = {
      {{{'l', "dangling", "nowhere"}, {'f', "dangling/f", "z"}},
       "reading file in KIND archive: DEST/dangling/f: making directory for file: mkdir DEST/dangling: file exists"},
      {{{'f', "f", "x"}, {'l', "f", "t"}}, "reading file in KIND archive: file already exists: DEST/f"},
      {{{'f', "f", "x"}, {'d', "f/d/", ""}},
       "reading file in KIND archive: DEST/f/d: making directory: mkdir DEST/f: not a directory"},
      {{{'l', "up", ".."}, {'f', "up/x", "x"}, {'f', "after", "a"}}, "ok", "up/x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    TarWriter t;
    ZipWriter z;
    // Each item goes into both writers in the same order, so the two archives describe the same
    // tree.
    for (const Item& i : c.items) {
      if (i.kind == 'f') t.file(i.name, i.data);
      if (i.kind == 'd') t.dir(i.name);
      if (i.kind == 'l') t.symlink(i.name, i.data);
      const uint32_t mode = i.kind == 'f' ? 0100644 : i.kind == 'd' ? 0040755 : 0120777;
      z.add(unixEntry(i.name, i.data, mode));
    }
    t.end();
    for (const auto& layer : {std::pair<std::string, std::string>{"tar", t.bytes()}, {"zip", z.finish()}}) {
      const std::string& kind = layer.first;  // named, not bound: clang 14 cannot capture a binding
      const std::string& bytes = layer.second;
      // The counter runs across rows and families, so the eight unpackings never meet each other's
      // files.
      const std::string dest = path("o" + std::to_string(n++));
      std::string want = c.want;
      // KIND is replaced before DEST, so the inserted destination path is not itself searched for
      // KIND.
      for (size_t at; (at = want.find("KIND")) != std::string::npos;) want.replace(at, 4, kind);
      for (size_t at; (at = want.find("DEST")) != std::string::npos;) want.replace(at, 4, dest);
      base::Status st;
      std::string err = captureStderr([&] { st = pkg::unpack::unpackArchive(put("a." + kind, bytes), dest); });
      EXPECT_EQ(messageOf(st), want) << kind;
      if (*c.skipped != '\0') {
        EXPECT_TRUE(isSkipLog(err, kind, c.skipped)) << kind << ": " << err;
      } else {
        // A row that names no skipped entry must log nothing.
        EXPECT_EQ(err, "") << kind;
      }
    }
  }
}

TEST_F(ZipTest, ContainmentExistenceAndSecondUnpack) {
  ZipWriter z;
  z.add(unixEntry("d/", "", 0040755));
  z.add(unixEntry("../evil", "e", 0100644));
  // The leading slash is dropped: the file is expected at abs/file below the destination.
  z.add(unixEntry("/abs/file", "abs", 0100644));
  z.add(unixEntry("d/f", "f", 0100644));
  // Its parent d/f is already a file, so this entry ends the unpacking; it comes last so that the
  // others have been handled by then.
  z.add(unixEntry("d/f/under-a-file", "u", 0100644));
  const std::string a = zip(z);
  auto [st, err] = unpackLogged(a);
  EXPECT_EQ(messageOf(st), "reading file in zip archive: file already exists: " + out() + "/d/f/under-a-file");
  EXPECT_TRUE(isSkipLog(err, "zip", "../evil"));
  EXPECT_EQ(outFile("abs/file"), "abs");
  EXPECT_FALSE(testsupport::exists(path("evil")));
  // Unpacks into the same destination again. The existing directory d is accepted, and the first
  // complaint is about the file d/f.
  ZipWriter z2;
  z2.add(unixEntry("d/", "", 0040755));
  z2.add(unixEntry("d/f", "f", 0100644));
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("b.zip", z2.finish()), out())),
            "reading file in zip archive: file already exists: " + out() + "/d/f");
}

TEST_F(ZipTest, EntriesComeInCentralDirectoryOrder) {
  ZipWriter z;
  z.add(unixEntry("dup", "first in the data", 0100644));
  z.add(unixEntry("dup", "first in the directory", 0100644));
  // Reversing puts the second entry's record first while the data stays in place. The surviving
  // content therefore shows which order the reader follows, and the other "dup" fails as already
  // existing.
  EXPECT_EQ(messageOf(unpack(put("r.zip", z.finish(false, "", true)))),
            "reading file in zip archive: file already exists: " + out() + "/dup");
  EXPECT_EQ(outFile("dup"), "first in the directory");
}

// A central directory of several of the reader's 64 KiB windows, its
// records and long names falling across their edges: every entry is read.
TEST_F(ZipTest, CentralDirectoryAcrossReadWindows) {
  ZipWriter z;
  const int n = 1200;
  // The letters run from 20 to 219 and the number keeps names unique, so record lengths vary and
  // window edges fall at different places within them. For i = 0 the name is twenty a's and "0".
  auto name = [](int i) { return std::string(i % 200 + 20, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  size_t directory = 0;
  for (int i = 0; i < n; ++i) {
    z.add(unixEntry(name(i), std::to_string(i), 0100644));
    // A central record has 46 fixed bytes before its name, and these entries add no extra field or
    // comment. The total is 202290, above the 196608 of three windows.
    directory += 46 + name(i).size();
  }
  ASSERT_GT(directory, 3u * 64 * 1024);
  ASSERT_EQ(messageOf(unpack(zip(z))), "ok");
  for (int i = 0; i < n; ++i) EXPECT_EQ(outFile(name(i)), std::to_string(i)) << i;
}

TEST_F(ZipTest, ReaderStageMessages) {
  const std::string prefix = "opening zip archive for reading: creating reader: ";
  // No bytes at all, a local header signature with no directory behind it, and plain filler: each
  // must fail before any entry is read.
  for (const std::string& bytes : {std::string(), std::string("PK\x03\x04 not really"), std::string(5000, 'z')}) {
    std::string m = messageOf(unpack(put("bad.zip", bytes)));
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  }
  ZipWriter z;
  // Without entries the archive is just the end record, 22 bytes plus the 9 of the comment. It is
  // valid, and the reader must look before the comment to find it.
  const std::string empty = put("empty.zip", z.finish(false, "a comment"));
  EXPECT_EQ(messageOf(unpack(empty)), "ok");
  // A read failure has the system's form, naming the archive.
  const std::string dir = path("dir.zip");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(messageOf(unpack(dir)), prefix + "read " + dir + ": is a directory");
}

TEST_F(ZipTest, LyingCentralDirectoriesFailCleanly) {
  ZipWriter z;
  z.add(unixEntry("a", std::string(200, 'a'), 0100644));
  z.add(unixEntry("b", "b", 0100644));
  const std::string good = z.finish();
  // The end record is 22 bytes when there is no comment, so it starts that far from the end.
  const size_t eocd = good.size() - 22;
  // Finds the first central record. The entry data is only letters, so the signature cannot turn
  // up earlier.
  const size_t cd = good.find(std::string("PK\x01\x02", 4));
  auto set32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto set16 = [](std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* stage;
  };
  // Offsets are relative to the records: in the end record 10 is the entry count, 12 the directory
  // size and 16 its offset; in a central record 20 and 24 are the compressed and uncompressed
  // sizes, 28 the name length and 42 the local header offset. Damage to the directory's frame
  // fails on opening, damage to one entry only on reading it.
  const Case cases[] = {
      {"directory offset past the end", [&](std::string& s) { set32(s, eocd + 16, 0x7fffffff); },
       "opening zip archive for reading: creating reader: "},
      {"directory size past the end", [&](std::string& s) { set32(s, eocd + 12, 0x7fffffff); },
       "opening zip archive for reading: creating reader: "},
      {"more records than fit", [&](std::string& s) { set16(s, eocd + 10, 60000); },
       "opening zip archive for reading: creating reader: "},
      {"name length past the directory", [&](std::string& s) { set16(s, cd + 28, 60000); },
       "opening zip archive for reading: creating reader: "},
      {"local header offset outside the file", [&](std::string& s) { set32(s, cd + 42, 0x7ffffff0); },
       "reading file in zip archive: a: open compressed file: "},
      {"compressed size outside the file", [&](std::string& s) { set32(s, cd + 20, 0x7ffffff0); },
       "reading file in zip archive: a: open compressed file: "},
      {"declared size smaller than the data", [&](std::string& s) { set32(s, cd + 24, 10); },
       "reading file in zip archive: "},
      {"declared size larger than the data", [&](std::string& s) { set32(s, cd + 24, 0x7ffffff0); },
       "reading file in zip archive: "},
      {"both entries on the same data", [&](std::string& s) {
         // Starting 4 bytes on skips the first signature. Offset 0 is the local header of "a", so
         // "b" now claims its data.
         size_t cd2 = s.find(std::string("PK\x01\x02", 4), cd + 4);
         set32(s, cd2 + 42, 0);
       }, "reading file in zip archive: "},
      {"zip64 locator pointing nowhere", [&](std::string& s) {
         // An all-ones count refers the reader to the Zip64 records. It must be set before the
         // insertion below, which moves the end record 20 bytes along.
         set16(s, eocd + 10, 0xffff);
         std::string loc("PK\x06\x07", 4);
         loc += std::string(4, '\0');
         // The offset 0x7ffffff0 in little-endian order, far beyond this small file.
         loc += std::string("\xf0\xff\xff\x7f\0\0\0\0", 8);
         loc += std::string("\1\0\0\0", 4);
         s.insert(eocd, loc);
       }, "opening zip archive for reading: creating reader: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    // Each case gets its own destination: a file left by an earlier one would cause an "already
    // exists" error, whose beginning could pass for the expected stage.
    const std::string dest = path("o" + std::to_string(n++));
    std::string m = messageOf(pkg::unpack::unpackArchive(put("bad.zip", bytes), dest));
    EXPECT_EQ(m.rfind(c.stage, 0), 0u) << c.what << ": " << m;
  }
}

}  // namespace
}  // namespace unpacktest

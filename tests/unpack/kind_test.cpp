// The kind follows from the name's ending alone, first matching row first.
#include "unpack/fixture.h"

namespace unpacktest {
namespace {

// Drives unpackArchive with small archives made on the spot and compares its message, or the files
// and descriptors it leaves, with what each case expects. The fixture gives every test its own
// temporary directory, so an archive or destination is missing unless the test creates it. The
// first tests settle which names are accepted, the next ones how the destination is prepared, and
// the last one that success and failure alike release their descriptors.
class KindTest : public UnpackTest {};

// No archive is ever created here, so the message tells how far the call got. An unknown or
// single-stream ending is refused by name, while an accepted one goes on to fail at opening the
// missing file.
TEST_F(KindTest, EndingsChooseTheKindByteForByte) {
  struct Case {
    const char* ending;
    const char* want;  // message prefix; NAME stands for the archive path
  };
  // Longer endings must win over shorter ones: .tar.gz is an archive although .gz alone is
  // refused. Matching is case-sensitive, so .TAR.GZ is unknown, and the text before the ending
  // does not matter, as .pkg.tar.zst shows. The rar and zip rows have their own opening messages.
  const Case cases[] = {
      {".TAR.GZ", "format unrecognized by filename: NAME"},
      {".tar.lzma", "format unrecognized by filename: NAME"},
      {".br", "format unrecognized by filename: NAME"},
      {".tzst", "format unrecognized by filename: NAME"},
      {".tbz", "format unrecognized by filename: NAME"},
      {".tar.Z", "format unrecognized by filename: NAME"},
      {"", "format unrecognized by filename: NAME"},
      {".gz", "format specified by source filename is not an archive format: NAME (gzip)"},
      {".bz2", "format specified by source filename is not an archive format: NAME (bzip2)"},
      {".lz4", "format specified by source filename is not an archive format: NAME (lz4)"},
      {".sz", "format specified by source filename is not an archive format: NAME (snappy)"},
      {".xz", "format specified by source filename is not an archive format: NAME (xz)"},
      {".zst", "format specified by source filename is not an archive format: NAME (zstd)"},
      {".tar.br", "opening source archive: open NAME: no such file or directory"},
      {".tbr", "opening source archive: open NAME: no such file or directory"},
      {".tar.bz2", "opening source archive: open NAME: no such file or directory"},
      {".tbz2", "opening source archive: open NAME: no such file or directory"},
      {".tar.gz", "opening source archive: open NAME: no such file or directory"},
      {".tgz", "opening source archive: open NAME: no such file or directory"},
      {".tar.lz4", "opening source archive: open NAME: no such file or directory"},
      {".tlz4", "opening source archive: open NAME: no such file or directory"},
      {".tar.sz", "opening source archive: open NAME: no such file or directory"},
      {".tsz", "opening source archive: open NAME: no such file or directory"},
      {".tar.xz", "opening source archive: open NAME: no such file or directory"},
      {".txz", "opening source archive: open NAME: no such file or directory"},
      {".tar.zst", "opening source archive: open NAME: no such file or directory"},
      {".pkg.tar.zst", "opening source archive: open NAME: no such file or directory"},
      {".tar", "opening source archive: open NAME: no such file or directory"},
      {".rar", "opening rar archive for reading: open NAME: no such file or directory"},
      {".zip", "opening source file: open NAME: no such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string name = path(std::string("missing") + c.ending);
    std::string want = c.want;
    // Replaces the four letters of NAME once. Each row needs the placeholder, since replace throws
    // std::out_of_range when find returns npos.
    want.replace(want.find("NAME"), 4, name);
    EXPECT_EQ(messageOf(unpack(name)), want) << c.ending;
  }
}

// The file exists and holds real gzip data, so only its name can cause the refusal, and out() must
// still be absent afterwards.
TEST_F(KindTest, SingleStreamIsRefusedBeforeTouchingTheDestination) {
  const std::string gz = put("data.gz", gzipOf("hello"));
  EXPECT_EQ(messageOf(unpack(gz)), "format specified by source filename is not an archive format: " + gz + " (gzip)");
  EXPECT_FALSE(testsupport::exists(out()));
}

// A regular file stands where the parent directory should be, so the error names that parent and
// not the full destination.
TEST_F(KindTest, DestinationThatCannotBeCreated) {
  put("file", "x");
  const std::string dest = path("file/out");
  // Both archives are valid but empty, which leaves the destination as the only thing that can
  // fail.
  TarWriter t;
  t.end();
  const std::string tar = put("a.tar", t.bytes());
  ZipWriter z;
  const std::string zip = put("a.zip", z.finish());
  const std::string want =
      "preparing destination: " + dest + ": making directory: mkdir " + path("file") + ": not a directory";
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(tar, dest)), want);
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(zip, dest)), want);
  // x.rar does not exist, yet the destination error is expected: for rar the destination is
  // prepared before the archive is opened.
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(path("x.rar"), dest)), want);
}

TEST_F(KindTest, MissingDestinationIsCreatedWithParents) {
  // The mode check below depends on the umask, so it is fixed here instead of being inherited from
  // whoever runs the tests.
  UmaskGuard um(022);
  TarWriter t;
  t.file("f", "x");
  t.end();
  const std::string tar = put("a.tar", t.bytes());
  // Neither deep nor er exists yet, so two parents have to be made before out.
  const std::string dest = path("deep/er/out");
  ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(tar, dest)), "ok");
  EXPECT_EQ(testsupport::modeOf(path("deep")) & 07777, 0755u);
  EXPECT_EQ(testsupport::readFile(dest + "/f"), "x");
}

// Reading /proc/self/fd takes a descriptor itself, which may be counted. Every count includes it
// equally, so compare counts with each other and not with a fixed number.
size_t openDescriptors() { return testsupport::listDir("/proc/self/fd").size(); }

// The inputs stop at different stages: part way through the entries, on unreadable contents, or at
// opening a missing file.
TEST_F(KindTest, DescriptorsAreClosedOnEveryPath) {
  TarWriter t;
  // The first entry is written before the second collides with it, so the failure comes while the
  // archive and its decompressor are in use.
  t.file("a", "a");
  t.file("a", "again");  // fails: already exists
  t.end();
  const std::string tar = put("a.tar", t.bytes());
  const std::string tgz = put("a.tar.gz", gzipOf(t.bytes()));
  const std::string txz = put("a.tar.xz", xzOf(t.bytes()));
  ZipWriter z;
  z.add(ZipEntryOptions{"f", "data", 8});
  ZipEntryOptions bad{"g", "x", 99};
  z.add(bad);
  const std::string zip = put("a.zip", z.finish());
  // The ending alone selects zip, so the wrong contents are noticed only once the file is open.
  const std::string junk = put("junk.zip", "junk");
  const std::string rar = testsupport::testdataDir() + "/rar/rar5/rar5-vols.part1.rar";
  // Taken after all the archives are written, so the baseline covers only what unpacking opens.
  const size_t before = openDescriptors();
  int n = 0;
  // Each archive gets a fresh destination, o0 to o7, so files left by one cannot make the next
  // fail early.
  for (const std::string& a : {tar, tgz, txz, zip, junk, rar, path("missing.tar"), path("missing.zip")}) {
    (void)pkg::unpack::unpackArchive(a, path("o" + std::to_string(n++)));
    // Checked after each archive, so a leak is reported with the path that caused it.
    EXPECT_EQ(openDescriptors(), before) << a;
  }
}

}  // namespace
}  // namespace unpacktest

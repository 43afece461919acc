// RAR samples (third-party data, read where they lie): formats 4.x and 5.0,
// volume sets under both naming schemes, links and modes.
#include <sys/stat.h>
#include <unistd.h>

#include "unpack/fixture.h"

namespace unpacktest {
namespace {

// Unpacks sample archives from the test data directory and checks contents, names, modes, times
// and error messages. SetUp finds the samples and skips the test when either format's directory is
// missing. The tests then unpack through the fixture's unpack() into out(), or call
// unpackArchive() with a destination of their own when they need several in one test. Contents are
// compared by SHA-256 digest, and whole trees through the text of describeTree(). Tests that check
// directory modes set the umask first, because directories honour it.
class RarTest : public UnpackTest {
 protected:
  void SetUp() override {
    dir_ = testsupport::testdataDir() + "/rar";
    // GTEST_SKIP in SetUp keeps the test body from running, so a checkout without the samples
    // reports skips and not failures.
    if (!testsupport::exists(dir_ + "/rar4") || !testsupport::exists(dir_ + "/rar5"))
      GTEST_SKIP() << "no RAR samples at " << dir_;
  }
  std::string sample(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string sha(const std::string& rel) const { return sha256Hex(outFile(rel)); }

 private:
  std::string dir_;
};

// These are SHA-256 digests of unpacked contents. kStest serves stest1.txt, stest2.txt and
// stest3.txt alike, since the samples hold the same content under those names.
const char* kBig = "57613b4a0d18b31472c9abe90780dcaf834f4edf48e79008f027a99710cf3632";
const char* kSmall = "6805973b24128edda3148235c77a7f7b5a7a9be6272bc882a6e030871b2b18d1";
const char* kStest = "2eaebb4c18cdef7f20089f8a2fa3475bc59c2a193f66e2f1513609a4bef13e22";

TEST_F(RarTest, VolumeSetsAreFollowedUnderBothNamings) {
  // Just the first volume is named; the unpacker has to find the others from it. bigfile.txt gets
  // its full digest only if its data is joined across the volumes in the right order.
  for (const char* first : {"rar4/rar3-vols.part1.rar", "rar4/rar3-old.rar", "rar5/rar5-vols.part1.rar"}) {
    // The sample path contains a slash, so its hash is used to make a plain directory name that
    // differs for each sample.
    const std::string dest = path("o-" + std::to_string(std::hash<std::string>{}(first)));
    ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sample(first), dest)), "ok") << first;
    EXPECT_EQ(sha256Hex(testsupport::readFile(dest + "/vols/bigfile.txt")), kBig) << first;
    EXPECT_EQ(sha256Hex(testsupport::readFile(dest + "/vols/smallfile.txt")), kSmall) << first;
    // No umask is set in this test because file modes do not depend on it: 0664 keeps its group
    // write bit even under 022.
    EXPECT_EQ(testsupport::modeOf(dest + "/vols/bigfile.txt") & 07777, 0664u) << first;
  }
}

TEST_F(RarTest, NestedNamesInBothFormats) {
  UmaskGuard um(022);
  for (const char* s : {"rar4/rar3-subdirs.rar", "rar5/rar5-subdirs.rar"}) {
    // s[3] is the digit in "rar4/" or "rar5/", which gives the destinations o4 and o5.
    const std::string dest = path(std::string("o") + (s[3] == '4' ? "4" : "5"));
    ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sample(s), dest)), "ok") << s;
    // One expected text serves both formats. A line holds the path, d or f, the mode and, for a
    // file, a short digest, so a missing or extra entry shows as well as a changed one.
    EXPECT_EQ(describeTree(dest),
              "sub d 0755\n"
              "sub/dir1 d 0755\n"
              "sub/dir1/file1.txt f 0644 ecdc5536f73bdae8\n"
              "sub/dir2 d 0755\n"
              "sub/dir2/file2.txt f 0644 67ee5478eaadb034\n"
              "sub/empty d 0755\n"
              "sub/with space d 0755\n"
              "sub/with space/long fn.txt f 0644 e708f3c52269d19a\n"
              "sub/\xc3\xbc\xc8\xb5\xc4\xa9\xc3\xb6\xe1\xb8\x8b\xc3\xa8 d 0755\n"
              "sub/\xc3\xbc\xc8\xb5\xc4\xa9\xc3\xb6\xe1\xb8\x8b\xc3\xa8/file.txt f 0644 8b911a8716b94442\n")
        << s;
    // Both samples were made on 2020-07-20: every file and directory keeps
    // that day (in whatever zone), not the time of unpacking.
    for (const char* rel : {"sub", "sub/dir1", "sub/dir1/file1.txt", "sub/empty", "sub/with space/long fn.txt"}) {
      struct stat st;
      ASSERT_EQ(::lstat((dest + "/" + rel).c_str(), &st), 0) << rel;
      // The window is three days, 259200 seconds, in UTC. It leaves a full day on either side of
      // 20 July, more than the offset of a time zone can move a stamp.
      EXPECT_GE(st.st_mtime, 1595116800) << s << " " << rel;  // 2020-07-19
      EXPECT_LT(st.st_mtime, 1595376000) << s << " " << rel;  // 2020-07-22
    }
  }
}

TEST_F(RarTest, CompressedAndStoredSamples) {
  ASSERT_EQ(messageOf(unpack(sample("rar4/test_read_format_rar_compress_normal.rar"))), "ok");
  EXPECT_EQ(sha("LibarchiveAddingTest.html"), "ee16390e87152d7dec632ae2b37566da6135966e46b5166e6f40a1c827fa61ad");
  EXPECT_EQ(sha("testdir/LibarchiveAddingTest.html"),
            "ee16390e87152d7dec632ae2b37566da6135966e46b5166e6f40a1c827fa61ad");
  EXPECT_EQ(sha("testdir/test.txt"), "5a5f16e01faf8adf92eb4499a2d3e93010c4b41dbb7f698f4a8466d9f58e6dd2");
  EXPECT_FALSE(outHas("testlink"));  // a symbolic-link entry produces nothing
  EXPECT_TRUE(S_ISDIR(testsupport::modeOf(out() + "/testemptydir")));

  const std::string o2 = path("o2");
  // In a solid archive a file is decompressed with the state left by the files before it, so a
  // correct stest2.txt shows that the state was carried over from stest1.txt.
  ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sample("rar5/rar5-solid.rar"), o2)), "ok");
  EXPECT_EQ(sha256Hex(testsupport::readFile(o2 + "/stest1.txt")), kStest);
  EXPECT_EQ(sha256Hex(testsupport::readFile(o2 + "/stest2.txt")), kStest);
  EXPECT_EQ(testsupport::modeOf(o2 + "/stest2.txt") & 07777, 0666u);

  const std::string o3 = path("o3");
  ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sample("rar5/test_read_format_rar5_stored.rar"), o3)), "ok");
  EXPECT_EQ(sha256Hex(testsupport::readFile(o3 + "/helloworld.txt")),
            "fef9ad8cf601b43f76c6320075f62267c6e5c0a526d750a70b80c919a4a0aad8");
}

TEST_F(RarTest, WindowsAttributesAsLibarchiveMapsThem) {
  UmaskGuard um(022);
  ASSERT_EQ(messageOf(unpack(sample("rar5/test_read_format_rar5_win32.rar"))), "ok");
  EXPECT_EQ(outMode("testdir"), 0755u);
  EXPECT_EQ(outMode("test1.bin"), 0644u);
  // This file comes out without write permission for anyone, while test1.bin keeps its owner's:
  // the attributes of the entry decide, not one default mode for files.
  EXPECT_EQ(outMode("test2.bin"), 0444u);
  EXPECT_EQ(sha("test.bin"), "588870a2dade35c2650fbb7898c9a9c7f21fce7c281198604e8d0c9737f2c375");
  EXPECT_EQ(sha("test6.bin"), "0b79ce23670b7c2e5a0d4b62f0de7b0c745522be9ed6a9ec70da6991c2f010f2");
}

// The samples list ro_dir (0555) after the file inside it.
TEST_F(RarTest, DirectoryAfterItsFileTakesItsOwnMode) {
  UmaskGuard um(022);
  for (const char* s : {"rar4/rar3-readonly-unix.rar", "rar5/rar5-readonly-unix.rar"}) {
    const std::string dest = path(std::string("o") + (s[3] == '4' ? "4" : "5"));
    ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sample(s), dest)), "ok") << s;
    // The file inside comes first, so ro_dir already exists as its parent when its own entry is
    // reached. The entry's 0555 must replace the mode it was made with.
    EXPECT_EQ(testsupport::modeOf(dest + "/ro_dir") & 07777, 0555u) << s;
    EXPECT_EQ(testsupport::modeOf(dest + "/ro_dir/ro_file.txt") & 07777, 0444u) << s;
  }
}

TEST_F(RarTest, SymbolicLinksProduceNothingAndDirectoriesKeepTheirMode) {
  UmaskGuard um(022);
  ASSERT_EQ(messageOf(unpack(sample("rar5/test_read_format_rar5_symlink.rar"))), "ok");
  // The whole tree is compared, so a link left behind, or a file made in its place, would show as
  // an extra line.
  EXPECT_EQ(describeTree(out()),
            "dir d 0755\n"
            "file.txt f 0644 a883dafc480d466e\n");

  const std::string o2 = path("o2");
  ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sample("rar5/rar5-evil-symlink-traversal.rar"), o2)), "ok");
  // "up -> .." is not made, so up/pwned.txt lands inside the destination.
  EXPECT_EQ(describeTree(o2),
            "up d 0755\n"
            "up/pwned.txt f 0644 e17a996f7f8f472e\n");
}

TEST_F(RarTest, HardLinkEntriesBecomeHardLinks) {
  ASSERT_EQ(messageOf(unpack(sample("rar5/rar5-hlink.rar"))), "ok");
  struct stat a, b, c;
  ASSERT_EQ(::stat((out() + "/stest1.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((out() + "/stest2.txt").c_str(), &b), 0);
  ASSERT_EQ(::stat((out() + "/stest3.txt").c_str(), &c), 0);
  // Names in one file system that share an inode number are the same file; three separate copies
  // would have three numbers.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(sha("stest3.txt"), kStest);
}

TEST_F(RarTest, SecondUnpackFailsAtTheFirstFile) {
  const std::string s = sample("rar4/test_read_format_rar.rar");
  ASSERT_EQ(messageOf(unpack(s)), "ok");
  EXPECT_EQ(outFile("test.txt").size(), 20u);
  // unpack() writes to out() again, where the first run left its files. The existing file is not
  // overwritten, and the error names it.
  EXPECT_EQ(messageOf(unpack(s)), "reading file in rar archive: file already exists: " + out() + "/test.txt");
}

TEST_F(RarTest, Rar4SolidStopsAtTheSecondEntry) {
  // libarchive 3.6 cannot continue a RAR 4 solid stream; the first entry stays.
  std::string m = messageOf(unpack(sample("rar4/rar3-solid.rar")));
  // rfind with position 0 tests for a prefix. The rest of the message is left open and shown when
  // the test fails.
  EXPECT_EQ(m.rfind("reading file in rar archive: ", 0), 0u) << m;
  EXPECT_EQ(sha("stest1.txt"), kStest);
}

TEST_F(RarTest, PlacementFailuresNameTheStep) {
  // A file where the directory entry sub/empty goes.
  const std::string o1 = path("o1");
  // The file stands exactly where the archive has a directory. It is put in place before
  // unpacking, so the failure comes from the destination and not from the archive.
  testsupport::writeFile(o1 + "/sub/empty", "blocker");
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(sample("rar4/rar3-subdirs.rar"), o1)),
            "reading file in rar archive: making directories: " + o1 + "/sub/empty: making directory: mkdir " + o1 +
                "/sub/empty: not a directory");
  // A dangling link where the parent of ro_dir/ro_file.txt goes: the file is absent, its parent cannot be made.
  const std::string o2 = path("o2");
  ASSERT_EQ(::mkdir(o2.c_str(), 0755), 0);
  // Followed, the link leads nowhere, so the path seems to be absent; yet its name is taken, and
  // mkdir reports "file exists". The regular file above gives "not a directory" instead.
  ASSERT_EQ(::symlink("nowhere", (o2 + "/ro_dir").c_str()), 0);
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(sample("rar5/rar5-readonly-unix.rar"), o2)),
            "reading file in rar archive: making parent directories: " + o2 + "/ro_dir: making directory: mkdir " + o2 +
                "/ro_dir: file exists");
}

TEST_F(RarTest, NotARarArchive) {
  std::string m = messageOf(unpack(put("fake.rar", "this is not a rar archive")));
  // The reader is chosen although the content is no RAR data, so the failure belongs to the
  // opening step and names no entry.
  EXPECT_EQ(m.rfind("opening rar archive for reading: ", 0), 0u) << m;
  // Cut inside the first entry's data: libarchive alone would report a short file as complete.
  const std::string cut = put("cut.rar", testsupport::readFile(sample("rar5/rar5-solid.rar")).substr(0, 60));
  m = messageOf(pkg::unpack::unpackArchive(cut, path("o2")));
  EXPECT_EQ(m, "reading file in rar archive: " + path("o2") + "/stest1.txt: writing file: rar: truncated entry data");
  // The first 50000 bytes hold the start of bigfile.txt but not the end of the volume, so the
  // failure must come while that file is being written.
  const std::string cutVol = put("cut.part1.rar", testsupport::readFile(sample("rar4/rar3-vols.part1.rar")).substr(0, 50000));
  m = messageOf(pkg::unpack::unpackArchive(cutVol, path("o3")));
  EXPECT_EQ(m.rfind("reading file in rar archive: " + path("o3") + "/vols/bigfile.txt: writing file: ", 0), 0u) << m;
}

}  // namespace
}  // namespace unpacktest

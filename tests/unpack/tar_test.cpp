// Tar entries placed under the destination: names, types, modes, links,
// the containment and existence tests, and the end of the stream.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "unpack/fixture.h"

namespace unpacktest {
namespace {

// Builds small tar archives in memory with TarWriter, unpacks them and checks the resulting files,
// messages and log lines. tar() finishes an archive and stores it, and the fixture's unpack() or
// unpackLogged() places it under out(); tests with several archives name the others themselves and
// mostly give them separate destinations. Two outcomes are kept apart throughout: an entry that
// would leave the destination is logged and skipped while the unpack goes on, and an entry that
// cannot be placed ends it with an error naming the step. What was unpacked before the error stays
// on disk.
class TarTest : public UnpackTest {
 protected:
  // Changes the writer it is given by adding the end blocks, and stores the result under the fixed
  // name a.tar. A test that needs a second archive stores that one under another name.
  std::string tar(TarWriter& t, bool withEnd = true) {
    if (withEnd) t.end();
    return put("a.tar", t.bytes());
  }
};

TEST_F(TarTest, EmptyTarSucceedsAndEmptyTarGzFails) {
  const std::string empty = put("empty.tar", "");
  EXPECT_EQ(messageOf(unpack(empty)), "ok");
  EXPECT_TRUE(testsupport::listDir(out()).empty());
  const std::string gz = put("empty.tar.gz", "");
  std::string m = messageOf(unpack(gz));
  // Only the start of the message is fixed: it must show that the failure came while opening the
  // compressed layer, before an entry was read.
  EXPECT_EQ(m.rfind("opening tar archive for reading: wrapping file reader: ", 0), 0u) << m;
}

TEST_F(TarTest, EndsCleanlyAtEndBlocksOrAtAnEntryBoundary) {
  TarWriter t;
  t.file("a", "aaa");
  // 512 bytes fill one tar block exactly, so the archive stops right after the data, with neither
  // padding nor end blocks.
  t.file("b", std::string(512, 'b'));
  const std::string noEnd = put("noend.tar", t.bytes());
  EXPECT_EQ(messageOf(unpack(noEnd)), "ok");
  EXPECT_EQ(outFile("b"), std::string(512, 'b'));

  // One zero block alone, and trailing junk after the two end blocks.
  TarWriter t2;
  t2.file("c", "c");
  // A tar normally ends with two zero blocks. A single one followed by the end of the input must
  // be accepted too.
  t2.raw(std::string(512, '\0'));
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("one.tar", t2.bytes()), path("o2"))), "ok");
  TarWriter t3;
  t3.file("d", "d");
  t3.end();
  t3.raw("garbage after the end");
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("junk.tar", t3.bytes()), path("o3"))), "ok");
  EXPECT_EQ(testsupport::readFile(path("o3/d")), "d");
}

TEST_F(TarTest, SecondUnpackFailsAtFirstNonDirectoryEntry) {
  TarWriter t;
  t.dir("top/");
  t.dir("top/sub/");
  t.file("top/sub/f", "1");
  t.file("top/g", "2");
  const std::string a = tar(t);
  ASSERT_EQ(messageOf(unpack(a)), "ok");
  // top/ and top/sub/ already exist and are accepted as directories, so the third entry is the
  // first to fail.
  EXPECT_EQ(messageOf(unpack(a)), "reading file in tar archive: file already exists: " + out() + "/top/sub/f");
}

TEST_F(TarTest, EntriesLeavingTheDestinationAreLoggedAndSkipped) {
  TarWriter t;
  t.file("../evil", "e");
  // a/.. cancels out and leaves ../x. The name has to be resolved before it is tested, because it
  // does not begin with "..".
  t.file("a/../../x", "e");
  t.file("../out2/x", "e");  // beside the destination, sharing its prefix
  // An absolute name is placed below the destination, as abs/file, and is not refused.
  t.file("/abs/file", "abs");
  t.file("a/../b", "b");
  t.file("./c", "c");
  const std::string a = tar(t);
  auto [st, err] = unpackLogged(a);
  EXPECT_EQ(messageOf(st), "ok");
  std::vector<std::string> lines;
  for (size_t p = 0; p < err.size();) {
    size_t nl = err.find('\n', p);
    // The newline stays with the line, so isSkipLog gets a full log line here just as it does in
    // the tests that log a single one.
    lines.push_back(err.substr(p, nl - p + 1));
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_TRUE(isSkipLog(lines[0], "tar", "../evil"));
  EXPECT_TRUE(isSkipLog(lines[1], "tar", "a/../../x"));
  EXPECT_TRUE(isSkipLog(lines[2], "tar", "../out2/x"));
  EXPECT_FALSE(testsupport::exists(path("evil")));
  EXPECT_FALSE(testsupport::exists(path("x")));
  // out2 begins with the same letters as out, so a test that compared the paths as plain text,
  // without the separator, would let this entry through.
  EXPECT_FALSE(testsupport::exists(path("out2")));
  EXPECT_EQ(outFile("abs/file"), "abs");
  EXPECT_EQ(outFile("b"), "b");
  EXPECT_EQ(outFile("c"), "c");
}

TEST_F(TarTest, LogLineCarriesTheLocalTime) {
  // A zone 5:30 east of UTC, so a stamp in UTC would be far off.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread;  // destroyed last, after TZ is put back
  // In a POSIX TZ value the sign is reversed: -5:30 means 5 hours 30 minutes ahead of UTC.
  testsupport::ScopedEnv zone("TZ", "XYZ-5:30");
  ASSERT_STREQ(std::getenv("TZ"), "XYZ-5:30");
  ::tzset();
  TarWriter t;
  t.file("../evil", "e");
  auto [st, err] = unpackLogged(tar(t));
  EXPECT_EQ(messageOf(st), "ok");
  EXPECT_TRUE(isSkipLog(err, "tar", "../evil"));
}

TEST_F(TarTest, RelativeDestinationIsMadeAbsoluteForTheTest) {
  TarWriter t;
  t.file("../out2/x", "e");
  t.file("ok", "k");
  const std::string a = tar(t);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. It is changed just for the unpack and put
  // back before the results are checked, so that a failed check does not leave later tests in
  // another directory.
  ASSERT_EQ(::chdir(tmp().c_str()), 0);
  base::Status st;
  // Relative to tmp(), "out" is the directory that out() names, so outFile() can read the result.
  std::string err = captureStderr([&] { st = pkg::unpack::unpackArchive(a, "out"); });
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(messageOf(st), "ok");
  EXPECT_TRUE(isSkipLog(err, "tar", "../out2/x"));
  EXPECT_EQ(outFile("ok"), "k");
}

TEST_F(TarTest, SymbolicLinksAreKeptAndNeverFollowed) {
  const std::string outside = path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  TarWriter t;
  t.symlink("link", outside);
  // The target points outside the destination, but making a link writes nothing there. It is kept
  // as it stands in the archive, and the entries that would go through a link are the ones
  // refused.
  t.symlink("rel", "../../up/there");
  t.file("link/planted", "x");
  // The existing link counts as a file in the way: it is neither replaced nor written through.
  t.file("link", "y");
  const std::string a = tar(t);
  auto [st, err] = unpackLogged(a);
  EXPECT_EQ(messageOf(st), "reading file in tar archive: file already exists: " + out() + "/link");
  EXPECT_TRUE(isSkipLog(err, "tar", "link/planted"));
  EXPECT_TRUE(testsupport::listDir(outside).empty());
  char buf[256];
  ssize_t k = ::readlink((out() + "/rel").c_str(), buf, sizeof buf);
  // readlink adds no terminator, so the string is built from the returned length. A failure, -1,
  // gives an empty string and the comparison fails.
  EXPECT_EQ(std::string(buf, k > 0 ? static_cast<size_t>(k) : 0), "../../up/there");
}

TEST_F(TarTest, DirectoryEntryAtALinkDoesNotOpenTheWay) {
  const std::string outside = path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  TarWriter t;
  t.symlink("ln", outside);
  t.dir("ln/");  // accepted: a directory exists there, through the link
  // Accepting the entry above must not make ln count as a real directory from then on, or this
  // file would be written into outside.
  t.file("ln/evil", "x");
  t.dir("real/");
  t.file("real/ok", "k");
  auto [st, err] = unpackLogged(tar(t));
  EXPECT_EQ(messageOf(st), "ok");
  EXPECT_TRUE(isSkipLog(err, "tar", "ln/evil"));
  EXPECT_TRUE(testsupport::listDir(outside).empty());
  EXPECT_EQ(outFile("real/ok"), "k");
}

TEST_F(TarTest, HardLinks) {
  TarWriter t;
  t.file("f", "data");
  // Nothing before this entry makes sub, so the parent directory has to be made for a hard link as
  // it is for a file.
  t.hardlink("sub/h", "f");
  // The link's own name is fine, but its target lies outside the destination. A hard link to it
  // would give access to that file from inside, so the entry is skipped and logged under the
  // link's name.
  t.hardlink("out-h", "../outside-target");
  const std::string a = tar(t);
  auto [st, err] = unpackLogged(a);
  EXPECT_EQ(messageOf(st), "ok");
  EXPECT_TRUE(isSkipLog(err, "tar", "out-h"));
  struct stat s1, s2;
  ASSERT_EQ(::stat((out() + "/f").c_str(), &s1), 0);
  ASSERT_EQ(::stat((out() + "/sub/h").c_str(), &s2), 0);
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  EXPECT_FALSE(outHas("out-h"));

  TarWriter t2;
  t2.hardlink("h", "missing");
  // The comma operator runs end() first, so bytes() already includes the end blocks.
  const std::string b = put("b.tar", (t2.end(), t2.bytes()));
  // A missing target is an error and not a skip: its path lies inside the destination, so the
  // attempt is made and link(2) fails.
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(b, path("o2"))),
            "reading file in tar archive: " + path("o2") + "/h: making hard link for: link " + path("o2") +
                "/missing " + path("o2") + "/h: no such file or directory");
}

TEST_F(TarTest, TypeFlags) {
  struct Case {
    char type;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {'g', ""}, {'3', ""}, {'4', ""}, {'6', ""},
      {'7', "reading file in tar archive: e: unknown type flag: 7"},
      {'V', "reading file in tar archive: e: unknown type flag: V"},
      {'M', "reading file in tar archive: e: unknown type flag: M"},
      {'D', "reading file in tar archive: e: unknown type flag: D"},
  };
  int n = 0;
  for (const Case& c : cases) {
    TarWriter t;
    TarHeader h;
    h.name = "e";
    h.type = c.type;
    // A global header carries pax records as its data, so it gets one here; the other types are
    // written without data.
    t.entry(h, c.type == 'g' ? paxRecord("comment", "snapshot") : "");
    t.file("after", "a");
    t.end();
    const std::string dest = path("o" + std::to_string(n++));
    std::string m = messageOf(pkg::unpack::unpackArchive(put("t.tar", t.bytes()), dest));
    if (*c.want == '\0') {
      EXPECT_EQ(m, "ok") << c.type;
      EXPECT_EQ(testsupport::readFile(dest + "/after"), "a") << c.type;
      if (c.type != 'g') {
        // Types 3, 4 and 6 stand for character devices, block devices and FIFOs. What is made for
        // them reads back as an empty file, and no device or pipe is needed.
        EXPECT_EQ(testsupport::readFile(dest + "/e"), "") << c.type;
      }
    } else {
      // The message carries the bare entry name e and not a path under the destination.
      EXPECT_EQ(m, c.want);
    }
  }
}

// A pax global header is no entry: whatever name it carries, nothing is
// tested or made for it.
TEST_F(TarTest, GlobalHeaderIsIgnoredWhateverItsName) {
  for (const char* name : {"", ".", "../g"}) {
    TarWriter t;
    TarHeader h;
    h.name = name;
    h.type = 'g';
    t.entry(h, paxRecord("comment", "snapshot"));
    t.file("after", "a");
    t.end();
    // The length of the name gives each round its own directory: "." unpacks to o1 and "../g" to
    // o4.
    const std::string dest = path(std::string("o") + std::to_string(std::string(name).size()));
    std::string err = captureStderr([&] {
      EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("g.tar", t.bytes()), dest)), "ok") << name;
    });
    // An ordinary entry named ../g would leave a skip line in the log, so silence shows that the
    // name was not tested at all.
    EXPECT_EQ(err, "") << name;
    EXPECT_EQ(testsupport::readFile(dest + "/after"), "a") << name;
  }
}

TEST_F(TarTest, OldRegularTypeWithSlashIsADirectory) {
  UmaskGuard um(022);
  TarWriter t;
  TarHeader d;
  d.name = "dir/";
  // The old format has no type for directories: a NUL type means a regular file, and just the
  // slash at the end of the name says otherwise. Read as a file, dir would block the entry below
  // it.
  d.type = '\0';
  d.mode = 0750;
  d.format = TarFormat::kV7;
  t.entry(d);
  TarHeader f;
  f.name = "dir/file";
  f.type = '\0';
  f.format = TarFormat::kV7;
  t.entry(f, "content");
  ASSERT_EQ(messageOf(unpack(tar(t))), "ok");
  EXPECT_TRUE(S_ISDIR(testsupport::modeOf(out() + "/dir")));
  // 0750 has none of the bits that umask 022 takes away, so the mode arrives unchanged.
  EXPECT_EQ(outMode("dir"), 0750u);
  EXPECT_EQ(outFile("dir/file"), "content");
}

TEST_F(TarTest, ModesOfFilesIgnoreTheUmaskAndDirectoriesHonourIt) {
  UmaskGuard um(022);
  TarWriter t;
  t.file("suid", "x", 04755);
  t.file("all", "x", 07777);
  t.file("none", "x", 0);
  t.dir("d775/", 0775);
  t.file("later/f", "x");
  t.dir("later/", 0700);
  t.dir("sticky/", 01777);
  {
    // The unpack runs under this stricter umask, so the directories below lose their group and
    // other bits while the files keep even 07777.
    UmaskGuard strict(077);
    ASSERT_EQ(messageOf(unpack(tar(t))), "ok");
  }
  EXPECT_EQ(outMode("suid"), 04755u);
  EXPECT_EQ(outMode("all"), 07777u);
  EXPECT_EQ(outMode("none"), 0u);
  EXPECT_EQ(outMode("d775"), 0700u);  // 0775 under umask 077
  EXPECT_EQ(outMode("later"), 0700u);  // made as a parent: 0755 under 077
  // The umask takes permission bits only: 01777 under 077 keeps its sticky bit and becomes 01700.
  EXPECT_EQ(outMode("sticky"), 01700u);
}

// A directory made here ends with its own entry's mode wherever that entry
// stands; the last of several entries wins; one that existed before keeps
// its mode.
TEST_F(TarTest, DirectoryModesWhereverTheEntryStands) {
  UmaskGuard um(022);
  ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
  // This directory is there before the unpack. Its 0750 must outlast the old/ entry, which asks
  // for 0777.
  ASSERT_EQ(::mkdir((out() + "/old").c_str(), 0750), 0);
  TarWriter t;
  t.dir("d/", 0775);
  t.file("p/f", "x");
  t.dir("p/", 0700);
  t.file("c/d/e/f", "x");
  // The file above has already caused c, c/d and c/d/e to be made. The entries for c/d and c then
  // arrive from the inside out, and each must change its own directory; c/d/e has no entry and
  // keeps the default 0755.
  t.dir("c/d/", 0700);
  t.dir("c/", 0711);
  t.dir("twice/", 0750);
  t.file("twice/x", "x");
  t.dir("twice/", 0705);
  t.dir("old/", 0777);
  t.dir("sticky/", 01777);
  t.file("late-sticky/f", "x");
  t.dir("late-sticky/", 01777);
  // Read-only directories listed before their contents show why such a mode has to wait: set at
  // once, 0555 would keep an ordinary user from creating the deeper directories and the file.
  t.dir("ro/", 0555);
  t.dir("ro/parents/of/deep/", 0500);
  t.file("ro/parents/of/deep/f", "x", 0444);
  t.dir("shut/", 0);
  // The same at its strictest: with mode 0 already in force, an ordinary user could not even enter
  // shut to create this file.
  t.file("shut/f", "x");
  ASSERT_EQ(messageOf(unpack(tar(t))), "ok");
  EXPECT_EQ(outMode("d"), 0755u);
  EXPECT_EQ(outMode("p"), 0700u);
  EXPECT_EQ(outMode("c"), 0711u);
  EXPECT_EQ(outMode("c/d"), 0700u);
  EXPECT_EQ(outMode("c/d/e"), 0755u);
  EXPECT_EQ(outMode("twice"), 0705u);
  EXPECT_EQ(outMode("old"), 0750u);
  // 01777 under umask 022 gives 01755, whether the directory was first made by its own entry or,
  // as with late-sticky, as the parent of a file.
  EXPECT_EQ(outMode("sticky"), 01755u);
  EXPECT_EQ(outMode("late-sticky"), 01755u);
  EXPECT_EQ(outMode("ro"), 0555u);
  // Parents made for a directory entry take its mode.
  EXPECT_EQ(outMode("ro/parents"), 0500u);
  EXPECT_EQ(outMode("ro/parents/of/deep"), 0500u);
  EXPECT_EQ(outMode("shut"), 0u);
  // With mode 0 an ordinary user cannot reach the file inside, so the directory is opened up
  // before its content is read.
  ASSERT_EQ(::chmod((out() + "/shut").c_str(), 0700), 0);
  EXPECT_EQ(outFile("shut/f"), "x");
  EXPECT_EQ(outFile("ro/parents/of/deep/f"), "x");
}

TEST_F(TarTest, LongNamesFromPrefixPaxAndGnuRecords) {
  // Each part stays below the usual limit of 255 bytes per path component, while the whole names
  // exceed the 100 bytes of a tar header's name field. longC needs a slash for that: 200 + 1 + 100
  // = 301 bytes.
  const std::string longA(150, 'a'), longB(120, 'b'), longC(std::string(200, 'c') + "/" + std::string(100, 'd'));
  TarWriter t;
  TarHeader pre;
  // The prefix is joined to the name with a slash, which gives pre/ppp.../nnn... for this entry.
  pre.prefix = "pre/" + std::string(100, 'p');
  pre.name = std::string(100, 'n');  // fills the field: no terminator
  t.entry(pre, "prefixed");
  // The path record replaces the name in the next header. The other two records are there to be
  // read without harm, the time with a fraction that the header field could not hold.
  t.pax({{"path", "pax/" + longA}, {"mtime", "1700000000.5"}, {"uid", "0"}});
  t.file("ignored-name", "from pax");
  t.pax({{"linkpath", "target/" + longB}});
  t.symlink("paxlink", "ignored");
  t.gnuLong('L', "gnu/" + longC);
  // A name record and a link-target record can both stand before one header. Each must be kept
  // until that header arrives, and the second must not displace the first.
  t.gnuLong('K', "gnutarget/" + longC);
  t.symlink("short", "short");
  ASSERT_EQ(messageOf(unpack(tar(t))), "ok");
  EXPECT_EQ(outFile("pre/" + std::string(100, 'p') + "/" + std::string(100, 'n')), "prefixed");
  EXPECT_EQ(outFile("pax/" + longA), "from pax");
  char buf[1024];
  ssize_t k = ::readlink((out() + "/paxlink").c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, k > 0 ? static_cast<size_t>(k) : 0), "target/" + longB);
  k = ::readlink((out() + "/gnu/" + longC).c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, k > 0 ? static_cast<size_t>(k) : 0), "gnutarget/" + longC);
}

TEST_F(TarTest, SizesFromPaxRecordsAndBase256) {
  TarWriter t;
  // The record's 5 overrides the 0 in the header. If the 0 were used, the block holding 12345
  // would be taken for the next header.
  t.pax({{"size", "5"}});
  TarHeader h;
  h.name = "paxsize";
  h.size = 0;
  t.header(h);
  t.data("12345");
  TarHeader b;
  b.name = "b256";
  // The size is stored as a binary number, the GNU form for values too large for the octal digits,
  // even though this one is small.
  b.base256Size = true;
  t.entry(b, "base-256 sized");
  ASSERT_EQ(messageOf(unpack(tar(t))), "ok");
  EXPECT_EQ(outFile("paxsize"), "12345");
  EXPECT_EQ(outFile("b256"), "base-256 sized");
}

// Entries around the reader's buffer (256 KiB) between small ones, plain and
// under a layer: every byte lands in its file, whether it came through the
// buffer or straight from the stream below.
TEST_F(TarTest, EntriesOfEverySizeAroundTheBufferKeepTheirBytes) {
  constexpr size_t kBuf = 256 * 1024;
  // The sizes sit just below, at and above both the 512-byte tar block and the buffer. The small
  // ones in between show whether the reader is still at the right place after a large entry; 3 *
  // kBuf + 700 is 787132 bytes.
  const size_t sizes[] = {0, 1, 511, 512, 513, kBuf - 1, kBuf, kBuf + 1, 7, 3 * kBuf + 700, 2 * kBuf, 3};
  auto content = [](size_t i, size_t n) {
    std::string s(n, '\0');
    // The letters depend on the file's index and on the position. The k / 509 term shifts the
    // pattern at a distance that does not fit the 512-byte blocks, so swapped or repeated blocks
    // show: in file 0, byte 509 is c, where it would be b without the term.
    for (size_t k = 0; k < n; k++) s[k] = static_cast<char>('a' + (k * 7 + i + k / 509) % 26);
    return s;
  };
  TarWriter t;
  for (size_t i = 0; i < std::size(sizes); i++) t.file("f" + std::to_string(i), content(i, sizes[i]));
  t.end();
  const std::pair<std::string, std::string> archives[] = {{"sizes.tar", t.bytes()},
                                                          {"sizes.tar.gz", gzipOf(t.bytes())}};
  for (const auto& [name, bytes] : archives) {
    const std::string dest = path("out-" + name);
    ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(put(name, bytes), dest)), "ok") << name;
    for (size_t i = 0; i < std::size(sizes); i++) {
      std::string got = testsupport::readFile(dest + "/f" + std::to_string(i));
      EXPECT_EQ(got.size(), sizes[i]) << name << " f" << i;
      // A plain truth test, so a mismatch does not print hundreds of kilobytes.
      EXPECT_TRUE(got == content(i, sizes[i])) << name << " f" << i;
    }
  }
}

TEST_F(TarTest, NulBytesInNamesOrTargetsAreRefusedAsIllegal) {
  TarWriter t;
  // The length is given because a C string would end at the NUL: 4 bytes of "safe", the NUL and 12
  // bytes of "../../escape" make 17. Passed to a system call, the name would silently shrink to
  // "safe".
  t.pax({{"path", std::string("safe\0../../escape", 17)}});
  t.file("x", "x");
  t.pax({{"linkpath", std::string("t\0arget", 7)}});
  t.symlink("nul-link", "x");
  t.file("fine", "f");
  auto [st, err] = unpackLogged(tar(t));
  EXPECT_EQ(messageOf(st), "ok");
  const std::string l1 = err.substr(0, err.find('\n') + 1);
  const std::string l2 = err.substr(l1.size());
  EXPECT_TRUE(isSkipLog(l1, "tar", std::string("safe\0../../escape", 17)));
  // The link has a harmless name; its target holds the NUL. The log line still gives the entry's
  // name.
  EXPECT_TRUE(isSkipLog(l2, "tar", "nul-link"));
  EXPECT_FALSE(outHas("safe"));
  EXPECT_FALSE(outHas("nul-link"));
  EXPECT_EQ(outFile("fine"), "f");
}

TEST_F(TarTest, FailureKeepsWhatCameBefore) {
  TarWriter t;
  t.file("first", "1");
  TarHeader h;
  h.name = "partial";
  // 2000 bytes are declared and 700 follow, with no end blocks, so the input ends inside the data.
  // Those 700 bytes stay in the file.
  h.size = 2000;
  t.header(h);
  t.raw(std::string(700, 'p'));  // cut short inside the data
  const std::string a = put("cut.tar", t.bytes());
  std::string m = messageOf(unpack(a));
  EXPECT_EQ(m.rfind("reading file in tar archive: " + out() + "/partial: writing file: ", 0), 0u) << m;
  EXPECT_EQ(outFile("first"), "1");
  EXPECT_EQ(outFile("partial"), std::string(700, 'p'));
}

TEST_F(TarTest, PlacementFailuresNameTheStep) {
  TarWriter t;
  t.file("blocker", "x");
  t.file("blocker/f", "y");  // the path cannot be examined: counts as existing
  EXPECT_EQ(messageOf(unpack(tar(t))), "reading file in tar archive: file already exists: " + out() + "/blocker/f");
  TarWriter t2;
  t2.dir("blocker/d/");
  // This archive goes into the same out(), where blocker is still a file from the first one. The
  // message names the directory wanted, then the parent at which mkdir failed.
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("b.tar", (t2.end(), t2.bytes())), out())),
            "reading file in tar archive: " + out() + "/blocker/d: making directory: mkdir " + out() +
                "/blocker: not a directory");
  TarWriter t3;
  t3.symlink("dangling", "nowhere");
  // Looked up through the dangling link, this file is absent, so the existence test lets it pass.
  // The failure comes one step later, when its parent is to be made and the link already has that
  // name.
  t3.file("dangling/f", "z");
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("c.tar", (t3.end(), t3.bytes())), out())),
            "reading file in tar archive: " + out() + "/dangling/f: making directory for file: mkdir " + out() +
                "/dangling: file exists");
  TarWriter t5;
  t5.symlink("empty-target", "");
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("e.tar", (t5.end(), t5.bytes())), path("o5"))),
            "reading file in tar archive: " + path("o5") + "/empty-target: making symbolic link for: symlink  " +
                path("o5") + "/empty-target: no such file or directory");
  TarWriter t4;
  t4.symlink("sub/link", "x");
  t4.symlink("sub/link2", "x");
  t4.end();
  const std::string d4 = path("o4");
  // sub/link2 is in place before the unpack. sub/link can still be made beside it, and the second
  // link must fail without replacing the file.
  testsupport::writeFile(d4 + "/sub/link2", "already");
  EXPECT_EQ(messageOf(pkg::unpack::unpackArchive(put("d.tar", t4.bytes()), d4)),
            "reading file in tar archive: file already exists: " + d4 + "/sub/link2");
}

TEST_F(TarTest, SparseHolesAreSeekedNotWritten) {
  TarWriter t;
  // The map lists pairs of offset and length: 2 bytes of data at offset 3 in a file of 10. That
  // gives 3 zeros, ab and 5 zeros, under the name from the record and not the one in the header.
  t.pax({{"GNU.sparse.map", "3,2"}, {"GNU.sparse.size", "10"}, {"GNU.sparse.name", "small"}});
  t.file("GNUSparseFile.0/small", "ab");
  // The size is 2 to the power of 62, and the single data byte lies 904 bytes before that end.
  t.pax({{"GNU.sparse.map", "4611686018427387000,1"}, {"GNU.sparse.size", "4611686018427387904"},
         {"GNU.sparse.name", "huge"}});
  t.file("GNUSparseFile.0/huge", "z");
  // The unpack fails at the second file, so the status is kept for later and the first file,
  // already complete, is checked before it.
  std::string m = messageOf(unpack(tar(t)));
  EXPECT_EQ(outFile("small"), std::string("\0\0\0ab\0\0\0\0\0", 10));
  // A hole too large for the file system fails at once instead of writing zeros for ever.
  EXPECT_EQ(m.rfind("reading file in tar archive: " + out() + "/huge: writing file: ", 0), 0u) << m;
}

TEST_F(TarTest, ChecksumIsVerified) {
  TarWriter t;
  TarHeader h;
  h.name = "f";
  h.badChecksum = true;
  t.entry(h, "x");
  std::string m = messageOf(unpack(tar(t)));
  // The message gives no entry path: the header is rejected as a whole, before its name is used,
  // and no file is made.
  EXPECT_EQ(m.rfind("reading file in tar archive: tar: ", 0), 0u) << m;
  EXPECT_FALSE(outHas("f"));
}

}  // namespace
}  // namespace unpacktest

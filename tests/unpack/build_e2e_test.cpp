// Unpacking as `pkg build` does it, end to end through the binary: archives
// made here by the real tools, served from loopback, unpacked into the
// work tree, then inspected there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace {

using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::writeFile;

// Fixed offset, no daylight saving, no time-zone database needed: MS-DOS
// times in zip files are local, and zip and pkg both read this.
constexpr const char* kZone = "PKG+5";

class BuildUnpackE2E : public testing::Test {
 protected:
  RunOptions options() const {
    RunOptions o;
    o.setEnv = {{"TMPDIR", t.path()}, {"TZ", kZone}};
    o.cwd = t.path();
    o.umask = 022;
    return o;
  }

  // Runs a shell command in dir; fails the test when it fails.
  void sh(const std::string& dir, const std::string& command) {
    RunOptions o = options();
    o.cwd = dir;
    auto r = runProgram("/bin/sh", {"-c", command}, o);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
  }

  // Serves the archive and builds a recipe for it with the given commands.
  RunResult build(const std::string& name, const std::string& archive, const std::string& commands) {
    const std::string file = name + "-1.0" + archive.substr(archive.find('.'));
    server.serve("/" + file, readFile(archive));
    auto sum = runProgram("/usr/bin/sha256sum", {archive});
    const std::string recipe = t.sub(name + ".toml");
    writeFile(recipe, "name = \"" + name + "\"\nversion = \"1.0\"\n[source]\nurl = \"" + server.url("/" + file) +
                          "\"\nsha256 = \"" + sum.out.substr(0, 64) + "\"\n[build]\ncommands = " + commands +
                          "\n[package]\ncommands = []\n");
    return testsupport::runPkg({"build", recipe, "-w", t.sub("work")}, options());
  }

  std::string sources(const std::string& name) const { return t.sub("work/sources/" + name + "-1.0"); }

  static std::string ok(const std::string& name, const std::string& commandOutput = "") {
    return "Building package " + name + "-1.0...\n" + commandOutput + "Package " + name + "-1.0 built successfully\n";
  }

  testsupport::TempDir t;
  testsupport::HttpServer server;
};

struct Stamp {
  const char* path;
  long long sec;
  long nsec;
};

// "path sec.nsec" of an entry itself (a link is not followed).
std::string timeOf(const std::string& root, const std::string& rel) {
  struct stat st;
  if (::lstat((root + "/" + rel).c_str(), &st) != 0) return rel + " missing";
  char buf[64];
  std::snprintf(buf, sizeof buf, " %lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return rel + buf;
}

// Dates years back, all at even seconds (MS-DOS times have two-second
// steps), one with a fraction that only pax keeps.
const Stamp kTree[] = {
    {"pkg-1.0/sub/file.txt", 1234567890, 123456789},
    {"pkg-1.0/a.txt", 1325473446, 0},
    {"pkg-1.0/link", 1210057690, 0},
    {"pkg-1.0/empty", 1167609602, 0},
    {"pkg-1.0/sub", 1278580212, 0},
    {"pkg-1.0", 1299215168, 0},
};
// Before 1970: GNU tar writes it in base-256, pax as a negative record.
const Stamp kOld = {"pkg-1.0/old.txt", -157766400, 0};

TEST_F(BuildUnpackE2E, ModificationTimesComeFromTheArchive) {
  struct Case {
    const char* archive;
    const char* command;  // run in the tree's parent; ARCHIVE is the output
    bool fraction;        // keeps the nanoseconds
    bool before1970;
    bool dot;             // archived as "." so the destination itself is an entry
  };
  const Case cases[] = {
      {"gnu.tar.gz", "tar --format=gnu -czf ARCHIVE .", false, true, true},
      {"pax.tar.xz", "tar --format=pax -cJf ARCHIVE .", true, true, true},
      {"bsd.tar.zst", "bsdtar --zstd -cf ARCHIVE pkg-1.0", false, true, false},
      {"bsd-pax.tar", "bsdtar --format=pax -cf ARCHIVE pkg-1.0", true, true, false},
      {"infozip.zip", "zip -qry ARCHIVE pkg-1.0", false, false, false},
      {"dos-times.zip", "zip -qryX ARCHIVE pkg-1.0", false, false, false},
  };
  const time_t started = ::time(nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string tree = t.sub("tree" + std::to_string(n));
    const std::string name = "t" + std::to_string(n++);
    writeFile(tree + "/pkg-1.0/sub/file.txt", "file\n");
    writeFile(tree + "/pkg-1.0/a.txt", "a\n");
    if (c.before1970) writeFile(tree + "/pkg-1.0/old.txt", "old\n");
    ASSERT_EQ(::symlink("a.txt", (tree + "/pkg-1.0/link").c_str()), 0);
    ASSERT_EQ(::mkdir((tree + "/pkg-1.0/empty").c_str(), 0755), 0);
    std::vector<Stamp> want(std::begin(kTree), std::end(kTree));
    if (c.before1970) want.push_back(kOld);
    std::string touch;
    for (const Stamp& s : want) {
      char at[48];
      std::snprintf(at, sizeof at, "@%lld.%09ld", s.sec, s.nsec);
      touch += std::string("touch -h -d ") + at + " " + s.path + " && ";
    }
    ASSERT_NO_FATAL_FAILURE(sh(tree, touch + "true"));
    std::string cmd = c.command;
    cmd.replace(cmd.find("ARCHIVE"), 7, t.sub(c.archive));
    ASSERT_NO_FATAL_FAILURE(sh(tree, cmd));

    auto res = build(name, t.sub(c.archive), "[\"true\"]");
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, ok(name));
    for (const Stamp& s : want) {
      Stamp e = s;
      if (!c.fraction) e.nsec = 0;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %lld.%09ld", e.sec, e.nsec);
      EXPECT_EQ(timeOf(sources(name), s.path), s.path + std::string(buf));
    }
    // The destination existed before the unpacking: its time is its own.
    struct stat st;
    ASSERT_EQ(::stat(sources(name).c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, started - 1) << "dot entry: " << c.dot;
  }
}

// A generated file dated after its input and a Makefile rule that
// regenerates it when older: the release must build without the generator,
// as GNU releases made by autotools do.
TEST_F(BuildUnpackE2E, GeneratedFilesStayNewerThanTheirInputs) {
  const std::string tree = t.sub("tree");
  writeFile(tree + "/hello-2.10/configure.ac", "AC_INIT([hello], [2.10])\n");
  // Big enough that writing it takes longer than one tick of the clock
  // that stamps files, so what is unpacked after it is newer.
  std::string log;
  while (log.size() < (32u << 20)) log += "2014-01-02  A. Maintainer  <am@example.org>\n\n\t* Release 2.10.\n\n";
  writeFile(tree + "/hello-2.10/ChangeLog", log);
  writeFile(tree + "/hello-2.10/configure", "#!/bin/sh\necho configured > config.status\n", 0755);
  writeFile(tree + "/hello-2.10/Makefile",
            "all: config.status\n"
            "config.status: configure\n"
            "\t@./configure\n"
            "configure: configure.ac\n"
            "\t@aclocal-1.14 && autoconf\n");
  ASSERT_NO_FATAL_FAILURE(sh(tree,
                             "touch -d @1388534400 hello-2.10/configure.ac && "
                             "touch -d @1388620800 hello-2.10/configure hello-2.10/Makefile hello-2.10/ChangeLog"));
  // configure first: unpacked with the time of unpacking, the input would be the newer file.
  ASSERT_NO_FATAL_FAILURE(
      sh(tree, "tar -czf " + t.sub("hello.tar.gz") + " hello-2.10/configure hello-2.10/Makefile hello-2.10/ChangeLog hello-2.10/configure.ac"));

  auto res = build("hello", t.sub("hello.tar.gz"), "[\"make\"]");
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, ok("hello"));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(readFile(sources("hello") + "/hello-2.10/config.status"), "configured\n");
}

// Sets a header field and recomputes the block's checksum.
void patchHeader(std::string& tar, size_t block, size_t off, const std::string& value) {
  char* b = tar.data() + block * 512;
  std::memcpy(b + off, value.data(), value.size());
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(b[i]);
  std::snprintf(b + 148, 8, "%06o", sum);
}

TEST_F(BuildUnpackE2E, NumericFieldEndsAtItsFirstNul) {
  const std::string tree = t.sub("tree");
  writeFile(tree + "/n-1.0/empty", "");
  writeFile(tree + "/n-1.0/next.txt", "next\n");
  ASSERT_NO_FATAL_FAILURE(sh(tree, "tar --format=ustar -cf " + t.sub("plain.tar") + " n-1.0/empty n-1.0/next.txt"));
  std::string tar = readFile(t.sub("plain.tar"));
  ASSERT_EQ(tar.compare(0, 11, "n-1.0/empty"), 0);
  // Seven NULs, "0016", NUL: the size is 0, as GNU tar and bsdtar read it.
  patchHeader(tar, 0, 124, std::string(7, '\0') + "0016" + std::string(1, '\0'));
  writeFile(t.sub("nul.tar"), tar);
  ASSERT_EQ(runProgram("/bin/tar", {"-tf", t.sub("nul.tar")}).out, "n-1.0/empty\nn-1.0/next.txt\n");

  auto res = build("nul", t.sub("nul.tar"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("nul"));
  EXPECT_EQ(readFile(sources("nul") + "/n-1.0/empty"), "");
  EXPECT_EQ(readFile(sources("nul") + "/n-1.0/next.txt"), "next\n");
}

TEST_F(BuildUnpackE2E, LargePaxRecordsOfUnusedKeysAreSkipped) {
  const std::string longName = "x-1.0/" + std::string(150, 'd') + "/file.txt";
  // One pax header holding an 8 MiB comment beside the long path the entry needs.
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
      "    for name, data, extra in [(sys.argv[2], b'payload\\n', {'comment': 'c' * (8 << 20)}),\n"
      "                              ('x-1.0/after.txt', b'after\\n', {'GNU.note': 'n' * (2 << 20)})]:\n"
      "        i = tarfile.TarInfo(name); i.size = len(data); i.pax_headers = extra\n"
      "        t.addfile(i, io.BytesIO(data))\n";
  writeFile(t.sub("mk.py"), script);
  auto mk = runProgram("/usr/bin/python3", {t.sub("mk.py"), t.sub("pax.tar.gz"), longName}, options());
  ASSERT_EQ(mk.status, 0) << mk.err;

  auto res = build("pax", t.sub("pax.tar.gz"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("pax"));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(readFile(sources("pax") + "/" + longName), "payload\n");
  EXPECT_EQ(readFile(sources("pax") + "/x-1.0/after.txt"), "after\n");
}

// GNU tar archives a file named twice as a hard link to itself, as the
// binutils 2.40 release tarball holds for every file: the link changes
// nothing, while a link to a missing file or one where a directory stands
// still fails.
TEST_F(BuildUnpackE2E, HardLinksToThemselvesLeaveTheFile) {
  const std::string tree = t.sub("tree");
  writeFile(tree + "/s-1.0/COPYING", "copying\n");
  writeFile(tree + "/s-1.0/sub/file.c", "int x;\n");
  ASSERT_NO_FATAL_FAILURE(sh(tree, "tar -cJf " + t.sub("self.tar.xz") + " s-1.0 s-1.0/COPYING s-1.0/sub/file.c"));
  ASSERT_NE(runProgram("/bin/tar", {"-tvf", t.sub("self.tar.xz")}).out.find("s-1.0/COPYING link to s-1.0/COPYING"),
            std::string::npos);

  auto res = build("s", t.sub("self.tar.xz"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("s"));
  EXPECT_EQ(readFile(sources("s") + "/s-1.0/COPYING"), "copying\n");
  EXPECT_EQ(readFile(sources("s") + "/s-1.0/sub/file.c"), "int x;\n");

  // The same link entry with no file before it: nothing to link to.
  ASSERT_NO_FATAL_FAILURE(sh(tree, "tar -cf " + t.sub("only.tar") + " s-1.0/COPYING s-1.0/COPYING && "
                                   "tar --delete -f " + t.sub("only.tar") + " --occurrence=1 s-1.0/COPYING"));
  ASSERT_EQ(runProgram("/bin/tar", {"-tvf", t.sub("only.tar")}).out.find("-rw"), std::string::npos);
  auto lone = build("lone", t.sub("only.tar"), "[\"true\"]");
  EXPECT_EQ(lone.status, 1);
  EXPECT_NE(lone.err.find("s-1.0/COPYING: making hard link for: link "), std::string::npos) << lone.err;
}

}  // namespace

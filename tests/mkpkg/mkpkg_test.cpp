// pkg-mkpkg through its binary: what it refuses (before writing anything),
// the record and archive it writes, reproducibility, and a round trip
// through pkg install and pkg info.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "mkpkg/mkpkg.h"
#include "mkpkg/zstd_frames.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace {

using testsupport::exists;
using testsupport::runPkg;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

// This must be a path with a folder part: the signal test hands it to posix_spawn, which searches
// no PATH, and the recipe test cuts it at its last slash to get a folder for PATH.
const std::string kMkpkg = testsupport::programUnderTest("pkg-mkpkg", PKG_MKPKG_PATH);

// Pins SOURCE_DATE_EPOCH so that the install date can be compared as text: the default 1700000000
// is 2023-11-14T22:13:20Z, the date the expected records and listings below carry. A test passes
// cwd when its arguments are relative paths or when the working directory should make no
// difference.
testsupport::RunResult mkpkg(const std::vector<std::string>& args, const std::string& date = "1700000000",
                             const std::string& cwd = "") {
  testsupport::RunOptions o;
  o.setEnv = {{"SOURCE_DATE_EPOCH", date}};
  o.cwd = cwd;
  return runProgram(kMkpkg, args, o);
}

// lutimes dates a symbolic link itself, not its target, which the dangling links in stageTricky
// need. A failed ASSERT here returns from this helper only; the calling test goes on, marked as
// failed.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// tar prints times in the local zone and owners by name unless told otherwise, so TZ,
// --numeric-owner and --full-time make the listing the same on every machine. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string tarList(const std::string& pkg) {
  testsupport::RunOptions utc;
  utc.setEnv = {{"TZ", "UTC"}};
  auto r = runProgram("/bin/tar", {"--zstd", "--numeric-owner", "--full-time", "-tvf", pkg}, utc);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// -O sends the member to standard output, so nothing is unpacked. The name must match the
// archive's spelling exactly: ".pkginfo", with no "./" in front.
std::string tarRecord(const std::string& pkg) {
  auto r = runProgram("/bin/tar", {"--zstd", "-xOf", pkg, ".pkginfo"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// One row of the refusal table. The date stands last because it has a default, so a row names it
// only when the date itself is under test. Status 1 marks input that was understood but refused, 2
// a command line that could not be parsed, whose message also carries the usage line.
struct Refusal {
  const char* what;
  std::function<void(const TempDir&)> stage;  // fills t/w/staging/p-1
  std::vector<std::string> args;              // "@" stands for the staging path
  std::string err;                            // "@" stands for the staging path
  int status;
  std::string date = "1700000000";            // SOURCE_DATE_EPOCH
};

// Puts the staging path in place of each "@": with staging /tmp/t/w/staging/p-1, "@/out" becomes
// /tmp/t/w/staging/p-1/out. Each search starts again at the beginning, so the loop ends only if
// the staging path itself holds no "@".
std::string fill(std::string s, const std::string& staging) {
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, staging);
  return s;
}

// The smallest tree that can be packaged. A case staged with it alone must therefore be refused
// for its arguments or its date, not for its files.
void oneFile(const TempDir& t) { writeFile(t.sub("w/staging/p-1/usr/bin/p"), "p"); }

TEST(MkpkgTest, RefusesBeforeWritingAnything) {
  // Each row breaks one rule, and its message is compared in full. Bytes that are not UTF-8 are
  // expected as printable escapes, so the byte 0xff in a name appears in the message as the four
  // characters \xff.
  const std::vector<Refusal> cases = {
      {"name with a slash", oneFile, {"@", "a/b", "1"},
       "pkg-mkpkg: invalid package name \"a/b\": not a single directory name\n", 1},
      {"name ..", oneFile, {"@", "..", "1"},
       "pkg-mkpkg: invalid package name \"..\": not a single directory name\n", 1},
      {"empty name", oneFile, {"@", "", "1"}, "pkg-mkpkg: package name cannot be empty\n", 1},
      {"name not UTF-8", oneFile, {"@", "p\xff", "1"},
       "pkg-mkpkg: invalid package name \"p\\xff\": not valid UTF-8\n", 1},
      {"empty version", oneFile, {"@", "p", ""}, "pkg-mkpkg: package version cannot be empty\n", 1},
      {"version with a slash", oneFile, {"@", "p", "1/2"},
       "pkg-mkpkg: invalid package version \"1/2\": contains \"/\"\n", 1},
      {"dependency with a slash", oneFile, {"-d", "ok", "-d", "x/y", "@", "p", "1"},
       "pkg-mkpkg: invalid dependency \"x/y\": not a single directory name\n", 1},
      {"description not UTF-8", oneFile, {"@", "p", "1", "bad\xc3"},
       "pkg-mkpkg: invalid description \"bad\\xc3\": not valid UTF-8\n", 1},
      {"missing staging", [](const TempDir&) {}, {"@", "p", "1"},
       "pkg-mkpkg: stat @: no such file or directory\n", 1},
      {"staging is a file", [](const TempDir& t) { writeFile(t.sub("w/staging/p-1"), "x"); },
       {"@", "p", "1"}, "pkg-mkpkg: staging directory @ is not a directory\n", 1},
      {"empty staging", [](const TempDir& t) { ASSERT_EQ(::system(("mkdir -p " + t.sub("w/staging/p-1")).c_str()), 0); },
       {"@", "p", "1"}, "pkg-mkpkg: staging directory @ holds no file or symbolic link: nothing to package\n", 1},
      {"only folders", [](const TempDir& t) { ASSERT_EQ(::system(("mkdir -p " + t.sub("w/staging/p-1/usr/share/empty")).c_str()), 0); },
       {"@", "p", "1"}, "pkg-mkpkg: staging directory @ holds no file or symbolic link: nothing to package\n", 1},
      {"a record already there", [](const TempDir& t) { oneFile(t); writeFile(t.sub("w/staging/p-1/.pkginfo"), "name = \"x\"\n"); },
       {"@", "p", "1"}, "pkg-mkpkg: @/.pkginfo exists: pkg-mkpkg writes the package record itself\n", 1},
      {"a FIFO", [](const TempDir& t) { oneFile(t); ASSERT_EQ(::mkfifo(t.sub("w/staging/p-1/usr/fifo").c_str(), 0644), 0); },
       {"@", "p", "1"}, "pkg-mkpkg: @/usr/fifo is not a regular file, symbolic link or directory, which a package cannot hold\n", 1},
      {"a file name not UTF-8", [](const TempDir& t) { oneFile(t); writeFile(t.sub("w/staging/p-1/usr/b\xe9t"), "x"); },
       {"@", "p", "1"}, "pkg-mkpkg: file name \"usr/b\\xe9t\" is not valid UTF-8, which a .pkginfo record cannot hold\n", 1},
      {"a link target not UTF-8", [](const TempDir& t) { oneFile(t); ASSERT_EQ(::symlink("b\xe9t", t.sub("w/staging/p-1/usr/l").c_str()), 0); },
       {"@", "p", "1"}, "pkg-mkpkg: symbolic link usr/l has a target that is not valid UTF-8: \"b\\xe9t\"\n", 1},
      {"a file in the database", [](const TempDir& t) { oneFile(t); writeFile(t.sub("w/staging/p-1/var/lib/pkgdb/q/.pkginfo"), "x"); },
       {"@", "p", "1"}, "pkg-mkpkg: var/lib/pkgdb/q/.pkginfo lies in the package database (var/lib/pkgdb), where pkg install refuses to write\n", 1},
      {"output inside staging", oneFile, {"-o", "@/out", "@", "p", "1"},
       "pkg-mkpkg: output directory @/out lies inside the staging directory @\n", 1},
      {"bad SOURCE_DATE_EPOCH", oneFile, {"@", "p", "1"},
       "pkg-mkpkg: invalid SOURCE_DATE_EPOCH \"soon\": not a number of seconds since 1970-01-01T00:00:00Z\n", 1,
       "soon"},
      {"too few words", oneFile, {"@", "p"},
       "pkg-mkpkg: STAGING, NAME and VERSION are required\n"
       "Usage: pkg-mkpkg [-o DIR] [-d DEP]... STAGING NAME VERSION [DESCRIPTION...]\n", 2},
      {"unknown option", oneFile, {"-x", "@", "p", "1"},
       "pkg-mkpkg: unknown option -x\n"
       "Usage: pkg-mkpkg [-o DIR] [-d DEP]... STAGING NAME VERSION [DESCRIPTION...]\n", 2},
      {"option without its value", oneFile, {"-o"},
       "pkg-mkpkg: option -o needs a value\n"
       "Usage: pkg-mkpkg [-o DIR] [-d DEP]... STAGING NAME VERSION [DESCRIPTION...]\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps one case's files, or output it wrongly wrote, from
    // deciding the next.
    TempDir t;
    c.stage(t);
    const std::string staging = t.sub("w/staging/p-1");
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a, staging));
    auto r = mkpkg(args, c.date);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(c.err, staging));
    // Two places could hold output: w/packages, the default for a tree under w/staging, and the
    // "out" folder that the case with -o names inside the staging tree. Neither may exist, not
    // even empty, since a refusal has to come before the output folder is made.
    EXPECT_FALSE(exists(t.sub("w/packages")));
    EXPECT_FALSE(exists(staging + "/out"));
  }
}

TEST(MkpkgTest, RefusesNulBytesInEveryText) {
  // Words on a command line cannot hold NUL; callers of the library can.
  TempDir t;
  oneFile(t);
  // The length is given because a std::string built from the bare literal would stop at the NUL
  // and hold just "a".
  const std::string nul("a\0b", 3);
  struct Case {
    std::function<void(pkg::mkpkg::Options&)> set;
    std::string err;
  };
  // Each setter spoils one field of options that are otherwise good. The last one appends to the
  // path without a slash, so the folder name in the message reads p-1a\x00b.
  const std::vector<Case> cases = {
      {[&](auto& o) { o.name = nul; }, "invalid package name \"a\\x00b\": contains a NUL byte"},
      {[&](auto& o) { o.version = nul; }, "invalid package version \"a\\x00b\": contains a NUL byte"},
      {[&](auto& o) { o.description = nul; }, "invalid description \"a\\x00b\": contains a NUL byte"},
      {[&](auto& o) { o.dependencies = {nul}; }, "invalid dependency \"a\\x00b\": contains a NUL byte"},
      {[&](auto& o) { o.staging += nul; }, "invalid staging directory \"" + t.sub("w/staging/p-1") +
                                              "a\\x00b\": contains a NUL byte"},
  };
  for (const auto& c : cases) {
    // New options every round, so a NUL set by one case cannot reach the next and be reported in
    // its place.
    pkg::mkpkg::Options o;
    o.staging = t.sub("w/staging/p-1");
    o.name = "p";
    o.version = "1";
    c.set(o);
    auto r = pkg::mkpkg::makePackage(o);
    // This has to be an ASSERT: the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(exists(t.sub("w/packages")));
  }
}

// A tree with nested folders, links of every kind and names that need
// escapes in the record; byte order puts "a-b" before "a/b" and capitals
// before small letters.
void stageTricky(const TempDir& t) {
  const std::string s = t.sub("w/staging/tricky-2.0");
  // The set-user-ID bit has to survive packaging; the tar listing shows it as the "s" in
  // -rwsr-xr-x.
  writeFile(s + "/usr/bin/tool", "#!/bin/sh\n", 04755);
  ASSERT_EQ(::symlink("tool", (s + "/usr/bin/alias").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (s + "/usr/bin/dangling").c_str()), 0);
  writeFile(s + "/a/b", "1");
  writeFile(s + "/a-b", "2");
  writeFile(s + "/Z", "3");
  ASSERT_EQ(::symlink("a", (s + "/dirlink").c_str()), 0);
  writeFile(s + "/usr/share/doc/tricky/say \"hi\"\\now", "4", 0600);
  writeFile(s + "/usr/share/doc/tricky/tab\there\nnewline", "5");
  writeFile(s + "/usr/share/doc/tricky/ctl\x01\x7f", "6");
  writeFile(s + "/usr/share/doc/tricky/caf\xc3\xa9", "7");
  // A folder with nothing in it goes into the archive but not into the record's file list, which
  // names files and links only.
  ASSERT_EQ(::system(("mkdir -p '" + s + "/usr/share/empty'").c_str()), 0);
  // Dates are set after the whole tree stands, because creating an entry moves its parent folder's
  // time to the present. Set earlier, the folder times in the expected listing would depend on
  // when the test ran.
  for (const char* p : {"/usr/bin/tool", "/a/b", "/a-b", "/Z", "/usr/share/doc/tricky/caf\xc3\xa9",
                        "/usr/bin/alias", "/usr/share/empty", "/a", "/usr/bin", "/usr/share/doc/tricky",
                        "/usr/share/doc", "/usr/share", "/usr", "/dirlink", "/usr/bin/dangling",
                        "/usr/share/doc/tricky/say \"hi\"\\now", "/usr/share/doc/tricky/tab\there\nnewline",
                        "/usr/share/doc/tricky/ctl\x01\x7f"})
    setMtime(s + p, 946684800);  // 2000-01-01
  // One file gets a date of its own, 2009-02-13 23:31:30 UTC, to show that times are taken per
  // entry and not from one shared value.
  setMtime(s + "/usr/bin/tool", 1234567890);
}

TEST(MkpkgTest, RecordListsFilesAndLinksInByteOrder) {
  TempDir t;
  stageTricky(t);
  // The words after the version are joined with single spaces into one description, here A tricky
  // "one", whose quotes the record must escape. The dependencies are given out of alphabetical
  // order on purpose: the record keeps the order of the command line.
  auto r = mkpkg({"-d", "zlib", "-d", "base", t.sub("w/staging/tricky-2.0"), "tricky", "2.0", "A", "tricky",
                  "\"one\""});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pkg = t.sub("w/packages/tricky-2.0/tricky-2.0.pkg.tar.zst");
  EXPECT_EQ(r.out, pkg + "\n");
  EXPECT_EQ(r.err, "");
  // A single name in the folder also shows that no temporary file was left beside the package.
  EXPECT_EQ(testsupport::listDir(t.sub("w/packages/tricky-2.0")),
            std::vector<std::string>{"tricky-2.0.pkg.tar.zst"});

  // Byte order is that of the whole path: "-" is 0x2D and "/" is 0x2F, so "a-b" comes before
  // "a/b". In the archive the folder "a" sorts by its name without the slash, so "a-b" stands
  // between the folder and its own file. dirlink is listed as a link and not followed, or
  // "dirlink/b" would appear too. The listing further down also pins the record's size at 380
  // bytes, so a change of length in this text must be carried over there.
  EXPECT_EQ(tarRecord(pkg),
            "name = \"tricky\"\n"
            "version = \"2.0\"\n"
            "description = \"A tricky \\\"one\\\"\"\n"
            "dependencies = [\"zlib\", \"base\"]\n"
            "files = [\"Z\", \"a-b\", \"a/b\", \"dirlink\", \"usr/bin/alias\", \"usr/bin/dangling\", "
            "\"usr/bin/tool\", \"usr/share/doc/tricky/caf\xc3\xa9\", \"usr/share/doc/tricky/ctl\\u0001\\u007F\", "
            "\"usr/share/doc/tricky/say \\\"hi\\\"\\\\now\", \"usr/share/doc/tricky/tab\\there\\nnewline\"]\n"
            "install_date = \"2023-11-14T22:13:20Z\"\n");

  // The record first, then the tree in the same order, folders included;
  // owners root:root, modes, times and link targets as staged.
  EXPECT_EQ(tarList(pkg),
            "-rw-r--r-- 0/0             380 2023-11-14 22:13:20 .pkginfo\n"
            "-rw-r--r-- 0/0               1 2000-01-01 00:00:00 Z\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 a/\n"
            "-rw-r--r-- 0/0               1 2000-01-01 00:00:00 a-b\n"
            "-rw-r--r-- 0/0               1 2000-01-01 00:00:00 a/b\n"
            "lrwxrwxrwx 0/0               0 2000-01-01 00:00:00 dirlink -> a\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 usr/\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 usr/bin/\n"
            "lrwxrwxrwx 0/0               0 2000-01-01 00:00:00 usr/bin/alias -> tool\n"
            "lrwxrwxrwx 0/0               0 2000-01-01 00:00:00 usr/bin/dangling -> /nowhere/at/all\n"
            "-rwsr-xr-x 0/0              10 2009-02-13 23:31:30 usr/bin/tool\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 usr/share/\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 usr/share/doc/\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 usr/share/doc/tricky/\n"
            "-rw-r--r-- 0/0               1 2000-01-01 00:00:00 usr/share/doc/tricky/caf\xc3\xa9\n"
            "-rw-r--r-- 0/0               1 2000-01-01 00:00:00 usr/share/doc/tricky/ctl\\001\\177\n"
            "-rw------- 0/0               1 2000-01-01 00:00:00 usr/share/doc/tricky/say \"hi\"\\\\now\n"
            "-rw-r--r-- 0/0               1 2000-01-01 00:00:00 usr/share/doc/tricky/tab\\there\\nnewline\n"
            "drwxr-xr-x 0/0               0 2000-01-01 00:00:00 usr/share/empty/\n");
}

TEST(MkpkgTest, SameTreeAndDateGiveSameBytes) {
  TempDir t;
  stageTricky(t);
  // A name longer than ustar holds needs an extended header, whose own
  // fields must not vary between runs either.
  writeFile(t.sub("w/staging/tricky-2.0/usr/share/") + std::string(180, 'n'), "long");
  // ustar can split a long path at a slash, with at most 100 bytes after it. The last part alone
  // is 180 bytes here, so no split fits and the extended header is needed.
  setMtime(t.sub("w/staging/tricky-2.0/usr/share/") + std::string(180, 'n'), 946684800);
  // Adding the long-named file moved this folder's time to the present; this puts the fixed date
  // back.
  setMtime(t.sub("w/staging/tricky-2.0/usr/share"), 946684800);
  const std::string staging = t.sub("w/staging/tricky-2.0");
  const std::string pkg = t.sub("w/packages/tricky-2.0/tricky-2.0.pkg.tar.zst");

  ASSERT_EQ(mkpkg({staging, "tricky", "2.0"}).status, 0);
  // The bytes must be read now, since the next run writes to the same path.
  const std::string first = testsupport::readFile(pkg);
  ::sleep(1);  // a later clock must not show in the bytes
  // The second run starts in another working directory, which must not show in the package either.
  auto again = mkpkg({staging, "tricky", "2.0"}, "1700000000", t.path());
  ASSERT_EQ(again.status, 0) << again.err;
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
  // archives.
  EXPECT_TRUE(first == testsupport::readFile(pkg)) << "two runs on one tree differ";

  // The counterpart of the check above: without it, a package that ignored the date would pass as
  // reproducible. One second more must turn 22:13:20 into 22:13:21 in the record.
  ASSERT_EQ(mkpkg({staging, "tricky", "2.0"}, "1700000001").status, 0);
  EXPECT_FALSE(first == testsupport::readFile(pkg)) << "the install date is not in the package";
  EXPECT_EQ(tarRecord(pkg).find("install_date = \"2023-11-14T22:13:21Z\"\n") != std::string::npos, true);
}

TEST(MkpkgTest, OutputDirectoryDefaultsToTheWorkTree) {
  TempDir t;
  writeFile(t.sub("w/staging/p-1/usr/bin/p"), "p");
  // A relative staging path gives a relative package path.
  auto rel = mkpkg({"w/staging/p-1/", "p", "1"}, "1700000000", t.path());
  EXPECT_EQ(rel.status, 0) << rel.err;
  // The package path is worked out from the staging path: w/staging/p-1/ gives w/packages/p-1/,
  // and the trailing slash must not produce an empty folder name or a doubled slash.
  EXPECT_EQ(rel.out, "w/packages/p-1/p-1.pkg.tar.zst\n");
  EXPECT_TRUE(exists(t.sub("w/packages/p-1/p-1.pkg.tar.zst")));

  // -o names any folder, made with its parents.
  auto o = mkpkg({"-o", t.sub("out/deep"), t.sub("w/staging/p-1"), "p", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  // With -o the package lies directly in the named folder; the p-1 level of the default layout is
  // not added.
  EXPECT_EQ(o.out, t.sub("out/deep/p-1.pkg.tar.zst") + "\n");

  // Outside a staging folder there is no work tree to guess.
  writeFile(t.sub("elsewhere/usr/bin/p"), "p");
  auto lost = mkpkg({t.sub("elsewhere"), "p", "1"});
  // Status 1 and not 2: the command line is well formed, and it is the location of the tree that
  // gives no answer.
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "pkg-mkpkg: cannot tell the work tree from " + t.sub("elsewhere") +
                          " (not inside a staging folder): name the output directory with -o\n");
}

TEST(MkpkgTest, InstallThenInfoShowsTheSameFilesAndDependencies) {
  TempDir t;
  const std::string root = t.sub("root");
  testsupport::RunOptions env;
  env.setEnv = {{"TMPDIR", t.path()}};
  // Both dependencies go into the same root first, because pkg install refuses a package whose
  // dependencies are not installed there, as the end of this test shows.
  for (const char* dep : {"zlib", "base"}) {
    writeFile(t.sub(std::string("w/staging/") + dep + "-1/usr/lib/" + dep), dep);
    auto made = mkpkg({t.sub(std::string("w/staging/") + dep + "-1"), dep, "1"});
    ASSERT_EQ(made.status, 0) << made.err;
    // pkg-mkpkg prints the package path and a newline; dropping the last character leaves a path
    // that can be passed on.
    auto in = runPkg({"install", "--root", root, made.out.substr(0, made.out.size() - 1)}, env);
    ASSERT_EQ(in.status, 0) << in.out << in.err;
  }
  stageTricky(t);
  auto made = mkpkg({"-d", "zlib", "-d", "base", t.sub("w/staging/tricky-2.0"), "tricky", "2.0", "Tricky", "names"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto in = runPkg({"install", "--root", root, made.out.substr(0, made.out.size() - 1)}, env);
  ASSERT_EQ(in.status, 0) << in.out << in.err;

  auto info = runPkg({"info", "--root", root, "tricky"}, env);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "Package: tricky\n"
            "Version: 2.0\n"
            "Description: Tricky names\n"
            "Dependencies: [zlib base]\n"
            "Install date: 2023-11-14T22:13:20Z\n"
            "Files (11):\n"
            "  Z\n  a-b\n  a/b\n  dirlink\n  usr/bin/alias\n  usr/bin/dangling\n  usr/bin/tool\n"
            "  usr/share/doc/tricky/caf\xc3\xa9\n  usr/share/doc/tricky/ctl\\x01\\x7f\n"
            "  usr/share/doc/tricky/say \"hi\"\\now\n  usr/share/doc/tricky/tab\there\\nnewline\n");
  // Escapes belong to the record and the display only; on disk the name has to hold the real tab
  // and newline again.
  EXPECT_EQ(testsupport::readFile(root + "/usr/share/doc/tricky/tab\there\nnewline"), "5");

  // A dependency that is missing stops the install, as for any package.
  TempDir t2;
  writeFile(t2.sub("w/staging/q-1/q"), "q");
  auto q = mkpkg({"-d", "absent", t2.sub("w/staging/q-1"), "q", "1"});
  // Packaging succeeds although nothing called "absent" exists: pkg-mkpkg only records
  // dependencies, and checking them is left to the install.
  ASSERT_EQ(q.status, 0) << q.err;
  auto refused = runPkg({"install", "--root", root, q.out.substr(0, q.out.size() - 1)}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("dependency check failed: dependency not installed: absent\n"), std::string::npos)
      << refused.out;
}

// Text and noise, so that frames compress to different sizes.
std::string varied(size_t n, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so the same length and seed give the
  // same string. The frame test counts on this when it calls varied again to check an installed
  // file.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    // About one round in three adds up to 200 random bytes, which hardly compress; the others add
    // a line of C text, which compresses well.
    if (rng() % 3 == 0) {
      for (int i = 0; i < 200 && s.size() < n; ++i) s += char(rng());
    } else {
      s += "static int f" + std::to_string(rng() % 1000) + "(void) { return 0; }\n";
    }
  }
  // The text branch adds a whole line without looking at n, so the string can end a few dozen
  // bytes too long and is cut here.
  s.resize(n);
  return s;
}

// The tar is cut into frames of kFrameContent bytes, each declaring its size and with
// its checksum; GNU tar, zstd and bsdtar read the file as one stream, and
// pkg installs the same tree GNU tar unpacks.
TEST(MkpkgTest, IndependentFramesThatEveryReaderTakes) {
  TempDir t;
  const std::string staging = t.sub("w/staging/frames-1");
  // The contents come to 10 MiB and a few bytes, enough for several frames: 6 MiB of mixed data,
  // then 3 MiB more followed by 1 MiB of one letter, which shrinks to almost nothing.
  writeFile(staging + "/usr/share/frames/text", varied(6u << 20, 1));
  writeFile(staging + "/usr/share/frames/noise", varied(3u << 20, 2) + std::string(1u << 20, 'z'));
  writeFile(staging + "/usr/share/frames/small", "small\n");
  ASSERT_EQ(::symlink("small", (staging + "/usr/share/frames/link").c_str()), 0);
  auto made = mkpkg({staging, "frames", "1"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pkg = made.out.substr(0, made.out.size() - 1);
  const std::string file = testsupport::readFile(pkg);

  std::string tarBytes;
  size_t frames = 0;
  // Walks the file frame by frame: read the header, find where the frame ends, unpack it alone,
  // then step over it. The loop ends only when the frames fill the file to its last byte, because
  // leftover bytes would fail the header check.
  for (size_t at = 0; at < file.size(); ++frames) {
    ZSTD_frameHeader h{};
    // Zero means the header was read in full; a positive result asks for more input, and an error
    // code is non-zero too.
    ASSERT_EQ(ZSTD_getFrameHeader(&h, file.data() + at, file.size() - at), 0u) << "frame " << frames;
    // An ASSERT, because the declared size is used below to allocate the output buffer, and the
    // "unknown" marker is a huge number.
    ASSERT_NE(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN) << "frame " << frames;
    EXPECT_EQ(h.checksumFlag, 1u) << "frame " << frames;
    size_t size = ZSTD_findFrameCompressedSize(file.data() + at, file.size() - at);
    ASSERT_FALSE(ZSTD_isError(size)) << "frame " << frames;
    std::string out(h.frameContentSize, '\0');
    // The call gets this frame's bytes and nothing from earlier ones, so its success shows that
    // the frame can be unpacked independently. The result must also equal the declared size.
    ASSERT_EQ(ZSTD_decompress(out.data(), out.size(), file.data() + at, size), out.size());
    // Only the last frame may be shorter, since the tar seldom ends on a frame boundary.
    if (at + size < file.size()) {
      EXPECT_EQ(out.size(), pkg::mkpkg::kFrameContent) << "frame " << frames;
    }
    tarBytes += out;
    at += size;
  }
  // Division rounded up. If a frame held 4 MiB, a tar slightly over 10 MiB would need (10 + 4) /
  // 4, that is 3 frames: two full ones and one with the rest.
  EXPECT_EQ(frames, (tarBytes.size() + pkg::mkpkg::kFrameContent - 1) / pkg::mkpkg::kFrameContent);
  EXPECT_GE(frames, 3u);

  // -t unpacks every frame and compares its checksum without writing anything.
  auto tested = runProgram("/usr/bin/zstd", {"-t", "-q", pkg});
  EXPECT_EQ(tested.status, 0) << tested.err;
  // bsdtar is optional on the machine, so this reader is tried only where it is installed.
  if (exists("/usr/bin/bsdtar")) {
    auto listed = runProgram("/usr/bin/bsdtar", {"-tf", pkg});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("usr/share/frames/noise\n"), std::string::npos) << listed.out;
  }
  // tar -C needs a folder that already exists.
  ASSERT_EQ(::mkdir(t.sub("bytar").c_str(), 0755), 0);
  // The record is left out because pkg keeps it in its database under var and not at the root; the
  // diff below skips var for the same reason.
  auto untar = runProgram("/bin/tar", {"--zstd", "-xf", pkg, "-C", t.sub("bytar"), "--exclude=.pkginfo"});
  ASSERT_EQ(untar.status, 0) << untar.err;
  testsupport::RunOptions env;
  env.setEnv = {{"TMPDIR", t.path()}};
  auto in = runPkg({"install", "--root", t.sub("bypkg"), pkg}, env);
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  // --no-dereference compares links by their targets; otherwise a link installed as a copy of its
  // file would pass as equal.
  auto diff = runProgram("/usr/bin/diff", {"-r", "--no-dereference", "-x", "var", t.sub("bytar"), t.sub("bypkg")});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  // The diff shows only that both trees agree. Comparing with freshly generated data also catches
  // content that was already wrong in the package.
  EXPECT_EQ(testsupport::readFile(t.sub("bypkg/usr/share/frames/text")), varied(6u << 20, 1));
}

TEST(MkpkgTest, SignalLeavesNeitherPackageNorTemporaryFile) {
  TempDir t;
  // A large sparse file keeps it busy for a while without using the disk.
  const std::string big = t.sub("w/staging/big-1/usr/share/big");
  // truncate does not create a file, so an empty one is made first and then stretched to 8 GiB.
  writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 8LL << 30), 0);
  const std::string outDir = t.sub("w/packages/big-1");

  // Spawned directly because the test needs the process id while the program is still running.
  // Standard error goes to a file, which can be read after the process has ended.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, t.sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string staging = t.sub("w/staging/big-1");
  // argv must end with a null pointer. The casts are needed because posix_spawn takes char*
  // const[]; it does not change the strings, which have to live until the call returns.
  std::vector<char*> argv = {const_cast<char*>(kMkpkg.c_str()), const_cast<char*>(staging.c_str()),
                             const_cast<char*>("big"), const_cast<char*>("1"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kMkpkg.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  // Stop it once its temporary file exists, that is in the middle of writing.
  bool writing = false;
  // Waits at most 20000 rounds of about 1 ms, so some 20 seconds, and stops at the first file
  // seen. The output folder itself is missing until the program makes it, hence the check before
  // listing.
  for (int i = 0; i < 20000 && !writing; ++i) {
    writing = exists(outDir) && !testsupport::listDir(outDir).empty();
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // The child is collected before writing is checked, so that a failed check does not leave a
  // zombie behind.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(writing) << "pkg-mkpkg never started writing";
  // The program has to catch the signal, clean up and exit by itself. Death by the signal's
  // default action would leave the temporary file in place.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // The shell's convention for a signal: 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(testsupport::readFile(t.sub("err")), "pkg-mkpkg: interrupted by signal: terminated\n");
  EXPECT_EQ(testsupport::listDir(outDir), std::vector<std::string>{});
}

TEST(MkpkgTest, BundledExampleRecipeBuildsAndInstalls) {
  // examples/hello as a user runs it: the recipe's package commands find
  // pkg-mkpkg on the search path and it writes where the work tree expects.
  TempDir t;
  const std::string src = std::string(PKG_SOURCE_DIR) + "/examples/hello";
  // The transform replaces the leading dot of each member, so "./README" is stored as
  // "hello-1.0/README" and the archive unpacks into a single folder.
  auto tar = runProgram("/bin/tar", {"-czf", t.sub("hello-1.0.tar.gz"), "--exclude=./hello",
                                     "--transform=s,^\\.,hello-1.0,", "-C", src, "."});
  ASSERT_EQ(tar.status, 0) << tar.err;
  auto sum = runProgram("/usr/bin/sha256sum", {t.sub("hello-1.0.tar.gz")});
  testsupport::HttpServer server;
  server.serve("/hello-1.0.tar.gz", testsupport::readFile(t.sub("hello-1.0.tar.gz")));

  std::string recipe = testsupport::readFile(src + "/recipe.toml");
  // Swaps the value of one key in the recipe text. The leading newline in the search ties the key
  // to the start of a line, so the key cannot be on the very first line; the replacement runs from
  // after that newline up to the next one. The value goes between the quotes as it is, so it must
  // need no escaping.
  auto replaceLine = [&](const std::string& key, const std::string& value) {
    size_t at = recipe.find("\n" + key + " = ");
    ASSERT_NE(at, std::string::npos) << key;
    size_t end = recipe.find('\n', at + 1);
    recipe.replace(at + 1, end - at - 1, key + " = \"" + value + "\"");
  };
  replaceLine("url", server.url("/hello-1.0.tar.gz"));
  // sha256sum prints 64 hex digits before the file name. The archive is made anew in each run, so
  // its checksum cannot be fixed in the recipe.
  replaceLine("sha256", sum.out.substr(0, 64));
  writeFile(t.sub("recipe.toml"), recipe);

  const std::string mkpkgDir = kMkpkg.substr(0, kMkpkg.rfind('/'));
  testsupport::RunOptions o;
  const char* path = std::getenv("PATH");
  // The folder of the tested pkg-mkpkg comes first in PATH, so the recipe picks it over one
  // installed on the machine. NO_PROXY keeps the download from the local server from going through
  // a proxy set in the environment.
  o.setEnv = {{"TMPDIR", t.path()}, {"PATH", mkpkgDir + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
              {"NO_PROXY", "127.0.0.1"}};
  auto build = runPkg({"build", "--work-dir", t.sub("work"), t.sub("recipe.toml")}, o);
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  const std::string pkg = t.sub("work/packages/hello-1.0/hello-1.0.pkg.tar.zst");
  // The path line is what pkg-mkpkg prints, followed directly by pkg's own success line.
  EXPECT_NE(build.out.find(pkg + "\nPackage hello-1.0 built successfully\n"), std::string::npos) << build.out;

  auto in = runPkg({"install", "--root", t.sub("root"), pkg}, o);
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  auto hi = runProgram(t.sub("root/usr/bin/hi"), {"test"});
  EXPECT_EQ(hi.out, "Hello, test! (installed by pkg)\n");
  auto info = runPkg({"info", "--root", t.sub("root"), "hello"}, o);
  EXPECT_EQ(info.status, 0);
  // This test sets no SOURCE_DATE_EPOCH, so the install date varies. The text is compared up to
  // the date here and from its closing "Z" on below. The head also shows that a package without
  // dependencies gets no Dependencies line.
  const std::string head = "Package: hello\nVersion: 1.0\nDescription: A friendly greeting program\nInstall date: ";
  EXPECT_EQ(info.out.substr(0, head.size()), head);
  EXPECT_NE(info.out.find("Z\nFiles (3):\n  usr/bin/hello\n  usr/bin/hi\n  usr/share/doc/hello/README\n"),
            std::string::npos)
      << info.out;
}

}  // namespace

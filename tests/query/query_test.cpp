// pkg-query through the built program, on roots made by pkg install of
// packages made at test time: owners through links, shared and unowned
// files, upgrades, dependencies, hostile records and every exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "installer/e2e_fixture.h"

namespace {

using pkgtest::Entry;
using pkgtest::record;

const std::string kPending =
    "An interrupted installation or removal is pending: the next pkg install or pkg remove finishes or rolls it "
    "back\n";

// The built pkg-query, or the static one the suite is run on.
std::string queryBinary() { return testsupport::programUnderTest("pkg-query", PKG_QUERY_BINARY); }

class QueryTest : public pkgtest::PkgE2E {
 protected:
  testsupport::RunResult query(std::vector<std::string> args, int timeoutSeconds = 120) const {
    args.insert(args.begin(), {"--root", root});
    testsupport::RunOptions o;
    o.setEnv = {{"TMPDIR", tmpdir}};
    o.timeoutSeconds = timeoutSeconds;
    return testsupport::runProgram(queryBinary(), args, o);
  }

  void installOk(const std::string& stem, const std::string& pkginfo, const std::vector<Entry>& entries) {
    auto r = install(make(stem, pkginfo, entries));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A record put straight into the database, as no pkg install would write it.
  void forgeRecord(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(base::mkdirAll(dbDir(name), 0755).ok());
    testsupport::writeFile(dbDir(name) + "/.pkginfo", text);
  }

  // base: the shell and the usual bin -> usr/bin link; extra shares a file with it.
  void installBase() {
    installOk("base-1",
              record("base", "1", {"usr/bin/sh", "bin", "usr/share/common", "usr/bin/gone"}),
              {Entry("usr/bin/sh", "#!sh\n", 0755), Entry("bin", "", 0777, "usr/bin"),
               Entry("usr/share/common", "one\n"), Entry("usr/bin/gone", "x\n")});
    installOk("extra-1", record("extra", "1", {"usr/share/common", "/usr/lib/extra.so"}),
              {Entry("usr/share/common", "two\n"), Entry("usr/lib/extra.so", "elf\n")});
  }
};

struct OwnerCase {
  std::vector<std::string> paths;
  std::string out;
  std::string err;
  int status;
};

TEST_F(QueryTest, OwnerFindsEveryRecordListingAPlace) {
  installBase();
  ASSERT_EQ(::unlink((root + "/usr/bin/gone").c_str()), 0);
  testsupport::writeFile(root + "/etc/handmade", "by hand\n");
  const std::vector<OwnerCase> cases = {
      {{"usr/bin/sh"}, "usr/bin/sh: base\n", "", 0},
      // A leading "/" and the untidy spellings install cleans make no difference.
      {{"/usr/bin/sh"}, "usr/bin/sh: base\n", "", 0},
      {{"usr//bin/./x/../sh/"}, "usr/bin/sh: base\n", "", 0},
      // Through the link in its folder, inside the root.
      {{"bin/sh"}, "bin/sh: base\n", "", 0},
      // The link itself, not where it leads.
      {{"/bin"}, "bin: base\n", "", 0},
      {{"usr/bin"}, "", "no package owns usr/bin\n", 1},
      // Listed by two packages, in name order.
      {{"usr/share/common"}, "usr/share/common: base\nusr/share/common: extra\n", "", 0},
      // Recorded with a leading "/".
      {{"usr/lib/extra.so"}, "usr/lib/extra.so: extra\n", "", 0},
      // Gone from the disk, still recorded.
      {{"usr/bin/gone"}, "usr/bin/gone: base\n", "", 0},
      {{"etc/handmade"}, "", "no package owns etc/handmade\n", 1},
      {{"no/such/file"}, "", "no package owns no/such/file\n", 1},
      // Nothing outside the root or in the database is anybody's.
      {{"../../usr/bin/sh"}, "", "no package owns ../../usr/bin/sh\n", 1},
      {{"var/lib/pkgdb/base/.pkginfo"}, "", "no package owns var/lib/pkgdb/base/.pkginfo\n", 1},
      {{"/"}, "", "no package owns /\n", 1},
      // Each path answered in turn; one without owner makes the status 1.
      {{"etc/handmade", "bin/sh", "usr/bin/sh"},
       "bin/sh: base\nusr/bin/sh: base\n",
       "no package owns etc/handmade\n",
       1},
  };
  for (const auto& c : cases) {
    auto r = query([&] {
      std::vector<std::string> a = {"owner"};
      a.insert(a.end(), c.paths.begin(), c.paths.end());
      return a;
    }());
    EXPECT_EQ(r.out, c.out) << c.paths[0];
    EXPECT_EQ(r.err, c.err) << c.paths[0];
    EXPECT_EQ(r.status, c.status) << c.paths[0];
  }
}

TEST_F(QueryTest, OwnerFollowsUpgradesAndRemovals) {
  installBase();
  installOk("base-2", record("base", "2", {"usr/bin/sh", "usr/bin/dash"}),
            {Entry("usr/bin/sh", "#!sh 2\n", 0755), Entry("usr/bin/dash", "dash\n", 0755)});
  auto r = query({"owner", "usr/bin/dash", "usr/bin/gone", "usr/share/common"});
  EXPECT_EQ(r.out, "usr/bin/dash: base\nusr/share/common: extra\n");
  EXPECT_EQ(r.err, "no package owns usr/bin/gone\n");
  EXPECT_EQ(r.status, 1);

  ASSERT_EQ(pkg({"remove", "extra"}).status, 0);
  r = query({"owner", "usr/share/common", "usr/bin/sh"});
  EXPECT_EQ(r.out, "usr/bin/sh: base\n");
  EXPECT_EQ(r.err, "no package owns usr/share/common\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(QueryTest, OwnerOfAPathBehindAnotherPackagesLink) {
  // lib64 -> lib comes from one package; another records its file under lib64.
  installOk("layout-1", record("layout", "1", {"lib64"}), {Entry("lib64", "", 0777, "lib")});
  installOk("loader-1", record("loader", "1", {"lib/ld.so"}), {Entry("lib/ld.so", "ld\n", 0755)});
  auto r = query({"owner", "lib64/ld.so", "lib/ld.so"});
  EXPECT_EQ(r.out, "lib64/ld.so: loader\nlib/ld.so: loader\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(QueryTest, DependsAndRdepends) {
  installOk("glibc-1", record("glibc", "1", {"lib/libc.so"}), {Entry("lib/libc.so", "c\n")});
  installOk("binutils-1", record("binutils", "1", {"usr/bin/ld"}, {"glibc"}), {Entry("usr/bin/ld", "ld\n")});
  installOk("gcc-1", record("gcc", "1", {"usr/bin/gcc"}, {"binutils", "glibc"}), {Entry("usr/bin/gcc", "cc\n")});

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> before = {
      {{"depends", "gcc"}, "binutils\nglibc\n"},
      {{"depends", "glibc"}, ""},
      {{"rdepends", "glibc"}, "binutils\ngcc\n"},
      {{"rdepends", "binutils"}, "gcc\n"},
      {{"rdepends", "gcc"}, ""},
  };
  for (const auto& c : before) {
    auto r = query(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1];
  }

  // pkg remove lets glibc go although others need it; pkg-query says so.
  ASSERT_EQ(pkg({"remove", "glibc"}).status, 0);
  auto r = query({"depends", "gcc"});
  EXPECT_EQ(r.out, "binutils\nglibc (not installed)\n");
  EXPECT_EQ(r.status, 0);
  r = query({"check"});
  EXPECT_EQ(r.out, "binutils: dependency not installed: glibc\ngcc: dependency not installed: glibc\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(QueryTest, NamesThatNameNoInstalledPackage) {
  installOk("glibc-1", record("glibc", "1", {"lib/libc.so"}), {Entry("lib/libc.so", "c\n")});
  const std::string missing = "package not found: open " + root + "/var/lib/pkgdb/nope/.pkginfo: no such file or directory";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"depends", ".."}, "invalid package name: \"..\""},
      {{"rdepends", "a/b"}, "invalid package name: \"a/b\""},
      {{"depends", ""}, "invalid package name: \"\""},
      {{"depends", "nope"}, missing},
      {{"rdepends", "nope"}, missing},
      {{"check", "glibc", "nope"}, "failed to check packages: " + missing},
      {{"check", "../x"}, "failed to check packages: invalid package name: \"../x\""},
  };
  for (const auto& c : cases) {
    auto r = query(c.args);
    EXPECT_EQ(r.status, 3) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Error: " + c.message + "\n");
  }
}

TEST_F(QueryTest, CheckFindsWhatChangedOnDisk) {
  installBase();
  auto r = query({"check"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  ASSERT_EQ(::unlink((root + "/usr/bin/gone").c_str()), 0);
  ASSERT_EQ(::unlink((root + "/usr/share/common").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/usr/share/common").c_str(), 0755), 0);
  // A dangling link is still the link recorded.
  ASSERT_EQ(::unlink((root + "/usr/bin/sh").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/usr/bin/sh").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/usr/lib/extra.so.fifo").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((root + "/usr/lib/extra.so").c_str()), 0);
  ASSERT_EQ(::rename((root + "/usr/lib/extra.so.fifo").c_str(), (root + "/usr/lib/extra.so").c_str()), 0);

  r = query({"check"});
  EXPECT_EQ(r.out,
            "base: usr/share/common: a folder stands where a file was recorded\n"
            "base: usr/bin/gone: missing\n"
            "extra: usr/share/common: a folder stands where a file was recorded\n"
            "extra: usr/lib/extra.so: neither a file nor a link\n");
  EXPECT_EQ(r.status, 1);
  r = query({"check", "extra"});
  EXPECT_EQ(r.out,
            "extra: usr/share/common: a folder stands where a file was recorded\n"
            "extra: usr/lib/extra.so: neither a file nor a link\n");
  EXPECT_EQ(r.status, 1);

  // The link bin gone: base's own path through it is missing, the others are not.
  ASSERT_EQ(::unlink((root + "/bin").c_str()), 0);
  r = query({"check", "base"});
  EXPECT_EQ(r.out,
            "base: bin: missing\n"
            "base: usr/share/common: a folder stands where a file was recorded\n"
            "base: usr/bin/gone: missing\n");
}

TEST_F(QueryTest, HostileRecordsAreReadAsPkgReadsThem) {
  installBase();
  // Paths pkg install refuses land nowhere: no owner, and a problem for check.
  forgeRecord("forged", "name = \"forged\"\nfiles = [\"../../etc/passwd\", \"var/lib/pkgdb/base/.pkginfo\", "
                        "\"usr/bin/sh\", \"usr/bin/\\u001b[31mred\"]\n");
  // A folder without a record lists nothing, and check says so.
  ASSERT_TRUE(base::mkdirAll(dbDir("empty"), 0755).ok());
  // A link standing in the database is no package.
  ASSERT_EQ(::symlink(dbDir("base").c_str(), dbDir("alias").c_str()), 0);

  auto r = query({"owner", "usr/bin/sh", "var/lib/pkgdb/base/.pkginfo", "usr/bin/\x1b[31mred"});
  EXPECT_EQ(r.out, "usr/bin/sh: base\nusr/bin/sh: forged\nusr/bin/\\x1b[31mred: forged\n");
  EXPECT_EQ(r.err, "no package owns var/lib/pkgdb/base/.pkginfo\n");
  EXPECT_EQ(r.status, 1);

  r = query({"check"});
  EXPECT_EQ(r.out,
            "empty: no record\n"
            "forged: invalid file path: ../../etc/passwd\n"
            "forged: invalid file path: var/lib/pkgdb/base/.pkginfo\n"
            "forged: usr/bin/\\x1b[31mred: missing\n");
  EXPECT_EQ(r.status, 1);

  // A record that cannot be read hides what its package owns: no answer is given.
  forgeRecord("broken", "name = \n");
  for (const auto& [cmd, context] : std::vector<std::pair<std::string, std::string>>{
           {"owner", "failed to find owners"}, {"check", "failed to check packages"}}) {
    r = query({cmd, "usr/bin/sh"});
    if (cmd == "check") r = query({cmd});
    EXPECT_EQ(r.status, 3) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    const std::string head = "Error: " + context + ": failed to read package database: record of broken: toml: ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  }
}

TEST_F(QueryTest, ReadsWithoutWritingAndWaitsForTheLock) {
  // A database made by hand has no lock file; pkg-query makes none.
  forgeRecord("hand", record("hand", "1", {"etc/hand"}));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"owner", "etc/hand"}, {"depends", "hand"}, {"rdepends", "hand"}, {"check"}}) {
    auto r = query(args);
    EXPECT_NE(r.status, 3) << args[0] << r.err;
  }
  EXPECT_EQ(testsupport::listDir(root + "/var/lib/pkgdb"), std::vector<std::string>{"hand"});

  installOk("glibc-1", record("glibc", "1", {"lib/libc.so"}), {Entry("lib/libc.so", "c\n")});
  const std::string lock = root + "/var/lib/pkgdb/.lock";
  // An interrupted run's journal: noted, left for pkg to finish.
  testsupport::writeFile(root + "/var/lib/pkgdb/.journal", "");
  auto r = query({"owner", "lib/libc.so"});
  EXPECT_EQ(r.out, "lib/libc.so: glibc\n");
  EXPECT_EQ(r.err, kPending);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(testsupport::exists(root + "/var/lib/pkgdb/.journal"));
  ASSERT_EQ(::unlink((root + "/var/lib/pkgdb/.journal").c_str()), 0);

  // While an install holds the lock, no answer comes.
  base::Fd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  r = query({"owner", "lib/libc.so"}, /*timeoutSeconds=*/2);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "");
  held.reset();
  r = query({"owner", "lib/libc.so"});
  EXPECT_EQ(r.out, "lib/libc.so: glibc\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(QueryTest, ContentsShowsTheRecordAndEveryEntry) {
  const std::string pkgFile =
      make("tool-1", record("tool", "1", {"usr/bin/tool", "usr/bin/t"}, {"glibc"}, "A tool"),
           {Entry("usr/bin/tool", "#!/bin/sh\n", 04755), Entry("usr/bin/t", "", 0777, "tool")});
  auto r = query({"contents", pkgFile});
  EXPECT_EQ(r.out,
            "Package: tool\nVersion: 1\nDescription: A tool\nDependencies: [glibc]\nInstall date: \n"
            "Files (2):\n  usr/bin/tool\n  usr/bin/t\n"
            "Entries (4):\n"
            "  dir 0755 0 usr\n"
            "  dir 0755 0 usr/bin\n"
            "  link 0777 0 usr/bin/t -> tool\n"
            "  file 4755 10 usr/bin/tool\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Nothing of it went anywhere: no root was made.
  EXPECT_FALSE(testsupport::exists(root));

  // The record last: the package is staged whole, as install stages it, and
  // the staging goes again (the fixture checks TMPDIR).
  const std::string stage = work + "/late";
  testsupport::writeFile(stage + "/usr/share/doc/a\x1b]0;x", "doc\n");
  testsupport::writeFile(stage + "/.pkginfo", "name = \"late\"\nversion = \"2\"\nfiles = [\"usr/share/doc/a\\u001b]0;x\"]\n");
  testsupport::RunOptions o;
  o.cwd = stage;
  ASSERT_EQ(testsupport::runProgram("/usr/bin/tar", {"-cf", work + "/late.tar", "usr", ".pkginfo"}, o).status, 0);
  r = query({"contents", work + "/late.tar"});
  EXPECT_EQ(r.out,
            "Package: late\nVersion: 2\nInstall date: \nFiles (1):\n  usr/share/doc/a\\x1b]0;x\n"
            "Entries (4):\n"
            "  dir 0755 - usr\n"
            "  dir 0755 - usr/share\n"
            "  dir 0755 - usr/share/doc\n"
            "  file 0644 - usr/share/doc/a\\x1b]0;x\n")
      << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST_F(QueryTest, ContentsRefusesWhatInstallRefuses) {
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"lacking", record("lacking", "1", {"usr/bin/a", "usr/bin/none"})},
      {"climbing", record("climbing", "1", {"usr/bin/a", "../../etc/passwd"})},
      {"indb", record("indb", "1", {"var/lib/pkgdb/x/.pkginfo"})},
      {"badname", record("..", "1", {"usr/bin/a"})},
      {"dirlisted", record("dirlisted", "1", {"usr/bin"})},
  };
  for (const auto& [stem, pkginfo] : packages) {
    const std::string file = make(stem, pkginfo, {Entry("usr/bin/a", "a\n")});
    auto inst = install(file);
    ASSERT_EQ(inst.status, 1) << stem;
    const std::string prefix = "Installing package from " + file + "...\nfailed to install package: ";
    ASSERT_EQ(inst.out.substr(0, prefix.size()), prefix) << stem;
    const std::string installSays = pkgtest::normalise(inst.out.substr(prefix.size()));

    auto r = query({"contents", file});
    EXPECT_EQ(r.status, 1) << stem;
    EXPECT_NE(r.out.find("Entries (3):\n"), std::string::npos) << stem << r.out;
    EXPECT_EQ(pkgtest::normalise(r.err), "install would fail: " + installSays) << stem;
  }
  EXPECT_FALSE(testsupport::exists(root + "/var/lib/pkgdb/x"));

  // Not a package at all, or no file: pkg-query's own failure.
  const std::string bare = make("bare", "", {Entry("usr/bin/a", "a\n")});
  auto r = query({"contents", bare});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(pkgtest::normalise(r.err.substr(0, r.err.find('\n'))),
            "Error: failed to read package " + bare + ": failed to read package info: open " + tmpdir +
                "/install-N/.pkginfo: no such file or directory");
  r = query({"contents", work + "/none.tar"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
}

// Everything under dir, for seeing that a dry run changed nothing.
std::string treeOf(const std::string& dir) {
  if (!testsupport::exists(dir)) return "<none>";
  auto r = testsupport::runProgram("/usr/bin/find", {dir, "-printf", "%P %y %m %s %T@\\n"});
  return r.out;
}

TEST_F(QueryTest, ConflictsTellsWhatAnInstallWouldDo) {
  struct Case {
    std::string stem;
    std::string pkginfo;
    std::vector<Entry> entries;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      // Into a root that does not exist yet.
      {"a-1", record("a", "1", {"usr/bin/a", "usr/share/a/doc"}),
       {Entry("usr/bin/a", "a\n"), Entry("usr/share/a/doc", "doc\n")}, "", "", 0},
      {"b-1", record("b", "1", {"/usr/bin/a", "usr/bin/b"}), {Entry("usr/bin/a", "b's a\n"), Entry("usr/bin/b", "b\n")},
       "usr/bin/a: listed by a\n", "", 2},
      {"c-1", record("c", "1", {"etc/conf"}), {Entry("etc/conf", "c\n")}, "etc/conf: exists, listed by no package\n",
       "", 2},
      {"d-1", record("d", "1", {"usr/bin/d"}, {"nope", "a"}), {Entry("usr/bin/d", "d\n")},
       "dependency not installed: nope\n", "", 1},
      {"e-1", record("e", "1", {"usr/share/a"}), {Entry("usr/share/a", "e\n")}, "usr/share/a: a folder is in the way\n",
       "", 1},
      // The upgrade drops a file; its own files it replaces are no conflict.
      {"a-2", record("a", "2", {"usr/bin/a"}), {Entry("usr/bin/a", "a 2\n")},
       "usr/bin/a: listed by b\nusr/share/a/doc: removed by the upgrade\n", "", 2},
      {"f-1", record("f", "1", {"usr/bin/f", "usr/bin/lacking"}), {Entry("usr/bin/f", "f\n")}, "",
       "install would fail: failed to install files: failed to copy file usr/bin/lacking: open " + tmpdir +
           "/install-N/usr/bin/lacking: no such file or directory\n",
       1},
  };
  for (const auto& c : cases) {
    if (c.stem == "c-1") testsupport::writeFile(root + "/etc/conf", "by hand\n");
    const std::string file = make(c.stem, c.pkginfo, c.entries);
    const std::string before = treeOf(root);
    auto r = query({"conflicts", file});
    EXPECT_EQ(r.out, c.out) << c.stem;
    EXPECT_EQ(pkgtest::normalise(r.err), c.err) << c.stem;
    EXPECT_EQ(r.status, c.status) << c.stem;
    EXPECT_EQ(treeOf(root), before) << c.stem;
    // And install agrees: it fails exactly when the answer was 1.
    auto inst = install(file);
    EXPECT_EQ(inst.status, c.status == 1 ? 1 : 0) << c.stem << inst.out;
  }
  EXPECT_FALSE(testsupport::exists(root + "/usr/share/a/doc"));

  // Two spellings of one place through a link the root holds: both are b's.
  installOk("layout-1", record("layout", "1", {"usr/lib64"}), {Entry("usr/lib64", "", 0777, "bin")});
  const std::string twice = make("g-1", record("g", "1", {"usr/lib64/b", "usr/bin/b"}),
                                 {Entry("usr/lib64/b", "g\n"), Entry("usr/bin/b", "g\n")});
  auto r = query({"conflicts", twice});
  EXPECT_EQ(r.out, "usr/lib64/b: listed by b\nusr/bin/b: listed by b\n");
  EXPECT_EQ(r.status, 2);
}

TEST_F(QueryTest, CommandLineAndRootFailuresExitThree) {
  struct Case {
    std::vector<std::string> args;
    std::string firstErrLine;
  };
  const std::string none = root + "/none";
  const std::vector<Case> cases = {
      {{"owner"}, "Error: requires at least 1 arg(s), only received 0"},
      {{"depends"}, "Error: accepts 1 arg(s), received 0"},
      {{"rdepends", "a", "b"}, "Error: accepts 1 arg(s), received 2"},
      {{"owners", "x"}, "Error: unknown command \"owners\" for \"pkg-query\""},
      {{"owner", "--bogus", "x"}, "Error: unknown flag: --bogus"},
      {{"owner", "--root", none, "x"}, "Error: failed to find owners: open " + none + ": no such file or directory"},
      {{"check", "-r", root + "/file"}, "Error: failed to check packages: open " + root + "/file: not a directory"},
  };
  testsupport::writeFile(root + "/file", "");
  for (const auto& c : cases) {
    testsupport::RunOptions o;
    auto r = testsupport::runProgram(queryBinary(), c.args, o);
    EXPECT_EQ(r.status, 3) << c.firstErrLine;
    EXPECT_EQ(r.out, "") << c.firstErrLine;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstErrLine);
  }
  // Help is no failure; the root may come before the command word.
  auto help = testsupport::runProgram(queryBinary(), {"owner", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Show the installed packages whose records list each path", 0), 0u) << help.out;
  auto before = testsupport::runProgram(queryBinary(), {"-r", root, "check"});
  EXPECT_EQ(before.status, 0) << before.err;
}

}  // namespace

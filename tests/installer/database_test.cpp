// The package database through the pkg binary: list, info and remove.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "installer/e2e_fixture.h"

namespace pkgtest {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

using DatabaseTest = PkgE2E;

TEST_F(DatabaseTest, ListShowsFoldersInByteOrder) {
  expectSuccess(pkg({"list"}), "No packages installed\n");
  ASSERT_TRUE(base::mkdirAll(root + "/var/lib/pkgdb", 0755).ok());
  expectSuccess(pkg({"list"}), "No packages installed\n");

  for (std::string name : {"b", "B", "a", "_x", "a-2"}) ASSERT_TRUE(base::mkdirAll(dbDir(name), 0755).ok());
  writeFile(dbDir("zfile"), "a file is no package");
  ASSERT_EQ(::symlink("a", dbDir("link-to-dir").c_str()), 0);
  expectSuccess(pkg({"list"}), "Installed packages:\n  B\n  _x\n  a\n  a-2\n  b\n");
}

TEST_F(DatabaseTest, InfoWithEmptyFieldsPrintsFourLines) {
  writeFile(dbDir("empty") + "/.pkginfo", "files = []\n");
  expectSuccess(pkg({"info", "empty"}), "Package: \nVersion: \nInstall date: \nFiles (0):\n");
}

TEST_F(DatabaseTest, InfoShowsDependenciesAndMatchesNamesExactly) {
  writeFile(dbDir("Hello") + "/.pkginfo",
            record("Hello", "2.1", {"usr/bin/hello"}, {"zlib", "readline"}, "", "2026-01-01"));
  expectSuccess(pkg({"info", "Hello"}),
                "Package: Hello\nVersion: 2.1\nDependencies: [zlib readline]\nInstall date: 2026-01-01\n"
                "Files (1):\n  usr/bin/hello\n");
  expectFailure(pkg({"info", "hello"}), "",
                "failed to get package info: open " + dbDir("hello") + "/.pkginfo: no such file or directory");
}

// Names that are not one folder name name no package, whatever lies
// where such a name would lead.
TEST_F(DatabaseTest, NamesThatAreNotOneFolderTouchNothing) {
  writeFile(root + "/victim", "keep me");
  std::string lure = record("lure", "1", {"victim"});
  writeFile(root + "/var/lib/.pkginfo", lure);    // where ".." leads
  writeFile(dbDir(".pkginfo"), lure);             // where "" and "." lead
  writeFile(dbDir("a/b/.pkginfo"), lure);         // where "a/b" leads
  for (std::string name : {"..", "", ".", "a/b"}) {
    SCOPED_TRACE(name);
    std::string refusal = "invalid package name: \"" + name + "\"";
    expectFailure(pkg({"info", name}), "", "failed to get package info: " + refusal);
    expectFailure(pkg({"remove", name}), removing(name), "failed to remove package: package not found: " + refusal);
  }
  EXPECT_EQ(readFile(root + "/victim"), "keep me");
  EXPECT_TRUE(exists(root + "/var/lib/.pkginfo"));
  EXPECT_TRUE(exists(dbDir(".pkginfo")));
  EXPECT_TRUE(exists(dbDir("a/b/.pkginfo")));
}

TEST_F(DatabaseTest, FolderWithoutRecordIsListedButNotFound) {
  ASSERT_TRUE(base::mkdirAll(dbDir("norec"), 0755).ok());
  writeFile(dbDir("norec") + "/note", "x");
  expectSuccess(pkg({"list"}), "Installed packages:\n  norec\n");
  std::string openErr = "open " + dbDir("norec") + "/.pkginfo: no such file or directory";
  expectFailure(pkg({"info", "norec"}), "", "failed to get package info: " + openErr);
  expectFailure(pkg({"remove", "norec"}), removing("norec"), "failed to remove package: package not found: " + openErr);
  EXPECT_TRUE(exists(dbDir("norec") + "/note"));
}

TEST_F(DatabaseTest, UndecodableRecordIsNotFound) {
  writeFile(root + "/f", "kept");
  writeFile(dbDir("broken") + "/.pkginfo", "files = [\"f\"]\nname = \n");
  auto info = pkg({"info", "broken"});
  EXPECT_EQ(info.status, 1);
  EXPECT_THAT(info.out, ::testing::StartsWith("failed to get package info: toml: line 2"));
  auto rm = pkg({"remove", "broken"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_THAT(rm.out, ::testing::StartsWith(removing("broken") + "failed to remove package: package not found: toml: line 2"));
  EXPECT_EQ(readFile(root + "/f"), "kept");
  EXPECT_TRUE(exists(dbDir("broken") + "/.pkginfo"));
}

TEST_F(DatabaseTest, RemoveSkipsFilesAlreadyGone) {
  writeFile(root + "/usr/bin/one", "1");
  writeFile(root + "/usr/bin/three", "3");
  ASSERT_TRUE(base::mkdirAll(root + "/usr/share/emptydir", 0755).ok());
  writeFile(dbDir("p") + "/.pkginfo", record("p", "1", {"usr/bin/one", "/usr/bin/two", "usr/bin/three", "usr/share/emptydir"}));
  expectSuccess(pkg({"remove", "p"}), removed("p"));
  EXPECT_THAT(testsupport::listDir(root + "/usr/bin"), ::testing::IsEmpty());
  EXPECT_THAT(testsupport::listDir(root + "/usr/share"), ::testing::IsEmpty());
  EXPECT_FALSE(exists(dbDir("p")));
}

// A recorded path that became a folder with contents stops the removal;
// the record stays, and a later removal carries on from there.
TEST_F(DatabaseTest, NonEmptyFolderStopsTheRemoval) {
  writeFile(root + "/a", "a");
  writeFile(root + "/usr/share/x/inside", "in");
  writeFile(root + "/z", "z");
  std::string rec = record("p", "1", {"a", "usr/share/x", "z"});
  writeFile(dbDir("p") + "/.pkginfo", rec);
  expectFailure(pkg({"remove", "p"}), removing("p"),
                "failed to remove package: failed to remove files: failed to remove file usr/share/x: remove " + root +
                    "/usr/share/x: directory not empty");
  EXPECT_FALSE(exists(root + "/a"));
  EXPECT_TRUE(exists(root + "/z"));
  EXPECT_EQ(readFile(dbDir("p") + "/.pkginfo"), rec);

  ASSERT_EQ(::unlink((root + "/usr/share/x/inside").c_str()), 0);
  expectSuccess(pkg({"remove", "p"}), removed("p"));
  EXPECT_FALSE(exists(root + "/z"));
  EXPECT_FALSE(exists(root + "/usr/share/x"));
}

// An entry that climbs above the root's top is installed inside the root,
// and its removal stays there too.
TEST_F(DatabaseTest, RemovalStaysInsideTheRoot) {
  root = tmp.sub("deep/root");
  std::string entry = "/usr/../../victim";
  std::string p = make("climb", record("climb", "1", {entry}), {{"victim", "installed"}});
  expectSuccess(install(p), "Installing package from " + p + "...\nPackage installed successfully\n");
  EXPECT_EQ(readFile(root + "/victim"), "installed");
  writeFile(tmp.sub("deep/victim"), "not the package's");
  writeFile(tmp.sub("victim"), "not the package's");

  expectSuccess(pkg({"remove", "climb"}), removed("climb"));
  EXPECT_FALSE(exists(root + "/victim"));
  EXPECT_EQ(readFile(tmp.sub("deep/victim")), "not the package's");
  EXPECT_EQ(readFile(tmp.sub("victim")), "not the package's");
}

TEST_F(DatabaseTest, HandWrittenRecordCannotReachOutsideTheRoot) {
  writeFile(tmp.sub("outside"), "not the package's");
  std::string rec = record("p", "1", {"../outside"});
  writeFile(dbDir("p") + "/.pkginfo", rec);
  expectFailure(pkg({"remove", "p"}), removing("p"),
                "failed to remove package: failed to remove files: failed to remove file ../outside: invalid file "
                "path: ../outside");
  EXPECT_EQ(readFile(tmp.sub("outside")), "not the package's");
  EXPECT_EQ(readFile(dbDir("p") + "/.pkginfo"), rec);
}

// Names, descriptions and file names are shown with their controls
// escaped: none can forge a line, hide another file or reach the
// terminal. The records and the files keep them as they are.
TEST_F(DatabaseTest, ControlsInNamesAreShownEscaped) {
  const std::string hidden = "usr/bin/hidden\r\x1b[Kls";
  const std::string forged = "usr/share/x\nPackage: glibc";
  const std::string c1 = "usr/share/c1\xc2\x85\xc2\x9b" "2J";
  const std::string kept = "usr/share/tab\there\\back \xc3\xa9";
  const std::string dep = "dep\r\x1b[Kx";
  ASSERT_TRUE(base::mkdirAll(dbDir(dep), 0755).ok());
  ASSERT_TRUE(base::mkdirAll(dbDir("bad\xff"), 0755).ok());
  // TOML's escapes for the same texts.
  std::string rec =
      "name = \"esc\"\nversion = \"1\\u001b]0;title\\u0007\"\n"
      "description = \"line\\nPackage: glibc\\r\\u001b[2J\\u0085\\u007f\"\n"
      "dependencies = [\"dep\\r\\u001b[Kx\"]\n"
      "files = [\"usr/bin/hidden\\r\\u001b[Kls\", \"usr/share/x\\nPackage: glibc\", \"usr/share/c1\\u0085\\u009b2J\", "
      "\"usr/share/tab\\there\\\\back \xc3\xa9\"]\n"
      "install_date = \"2026\\n\"\n";
  std::string p = make("esc", rec, {{hidden, "h"}, {forged, "f"}, {c1, "c"}, {kept, "k"}});
  expectSuccess(install(p), "Installing package from " + p + "...\nPackage installed successfully\n");
  for (const auto& f : {hidden, forged, c1, kept}) EXPECT_TRUE(exists(root + "/" + f)) << f;

  expectSuccess(pkg({"info", "esc"}),
                "Package: esc\n"
                "Version: 1\\x1b]0;title\\a\n"
                "Description: line\\nPackage: glibc\\r\\x1b[2J\\u0085\\x7f\n"
                "Dependencies: [dep\\r\\x1b[Kx]\n"
                "Install date: 2026\\n\n"
                "Files (4):\n"
                "  usr/bin/hidden\\r\\x1b[Kls\n"
                "  usr/share/x\\nPackage: glibc\n"
                "  usr/share/c1\\u0085\\u009b2J\n"
                "  usr/share/tab\there\\back \xc3\xa9\n");
  expectSuccess(pkg({"list"}), "Installed packages:\n  bad\\xff\n  dep\\r\\x1b[Kx\n  esc\n");

  // Messages that carry a name or a file name, on both streams.
  expectFailure(pkg({"info", "bad\xff"}), "",
                "failed to get package info: open " + dbDir("bad") + "\\xff/.pkginfo: no such file or directory");
  writeFile(dbDir("hand") + "/.pkginfo", record("hand", "1", {"../x\\nPackage: y\\u001b[8m"}));
  expectFailure(pkg({"remove", "hand"}), removing("hand"),
                "failed to remove package: failed to remove files: failed to remove file ../x\\nPackage: y\\x1b[8m: "
                "invalid file path: ../x\\nPackage: y\\x1b[8m");
  std::string ghost = make("ghost", record("ghost", "1", {"usr/bin/ghost\\r\\u001b[K"}), {});
  auto r = install(ghost);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr(": failed to copy file usr/bin/ghost\\r\\x1b[K: open "));
  EXPECT_THAT(r.err, ::testing::HasSubstr(": failed to copy file usr/bin/ghost\\r\\x1b[K: open "));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace pkgtest

// The whole cycle as a user runs it: build a recipe whose source comes from
// a loopback server, install the package it made, list, info, remove.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace {

using testsupport::runPkg;
using testsupport::runProgram;

// The printed line is what the test expects later from the installed program.
const char* const kHelloC = "#include <stdio.h>\nint main(void) { puts(\"hello from pkg\"); return 0; }\n";

// `?=` sets PREFIX only when nothing else has, and DESTDIR goes in front of it. With the recipe's
// DESTDIR=${pkgdir} and PREFIX=/usr the program lands in ${pkgdir}/usr/bin, the "usr" that
// mkpkg.sh packs.
const char* const kMakefile =
    "PREFIX ?= /usr/local\n"
    "hello: hello.c\n"
    "\tcc -O2 -o hello hello.c\n"
    "install: hello\n"
    "\tmkdir -p $(DESTDIR)$(PREFIX)/bin\n"
    "\tcp hello $(DESTDIR)$(PREFIX)/bin/hello\n"
    "\tchmod 0755 $(DESTDIR)$(PREFIX)/bin/hello\n";

// Writes the record and the archive from the staging directory.
const char* const kMkpkg =
    "set -e\n"
    "stage=$1; out=$2\n"
    "cd \"$stage\"\n"
    "printf 'name = \"hello\"\\nversion = \"1.0\"\\ndescription = \"Says hello\"\\n"
    "dependencies = []\\nfiles = [\"usr/bin/hello\"]\\ninstall_date = \"2026-12-20\"\\n' > .pkginfo\n"
    "tar --zstd -cf \"$out\" .pkginfo usr\n";

// sha256sum prints the digest as 64 hex digits and then the file name; the cut keeps the digest.
std::string sha256Of(const std::string& path) {
  auto r = runProgram("/usr/bin/sha256sum", {path});
  return r.out.substr(0, 64);
}

TEST(CycleTest, BuildInstallListInfoRemove) {
  testsupport::TempDir t;
  testsupport::writeFile(t.sub("src/hello-1.0/hello.c"), kHelloC);
  testsupport::writeFile(t.sub("src/hello-1.0/Makefile"), kMakefile);
  testsupport::writeFile(t.sub("src/hello-1.0/mkpkg.sh"), kMkpkg);
  // -C makes the paths in the archive start at "hello-1.0/" and not at the test's own folder.
  auto tar = runProgram("/bin/tar", {"-czf", t.sub("hello-1.0.tar.gz"), "-C", t.sub("src"), "hello-1.0"});
  ASSERT_EQ(tar.status, 0) << tar.err;

  testsupport::HttpServer server;
  // The archive must be on offer before the build runs, since the recipe fetches it from this
  // address.
  server.serve("/hello-1.0.tar.gz", testsupport::readFile(t.sub("hello-1.0.tar.gz")));
  // Written into the recipe as a full path, because mkpkg.sh changes into the staging directory
  // before it calls tar.
  const std::string pkgFile = t.sub("hello-1.0.pkg.tar.zst");
  // ${pkgdir} is plain text to C++ and reaches the recipe as it stands, to be filled in by pkg.
  // The digest is taken from the same file that the server hands out.
  testsupport::writeFile(t.sub("hello.toml"),
                         "name = \"hello\"\nversion = \"1.0\"\n"
                         "[source]\nurl = \"" + server.url("/hello-1.0.tar.gz") + "\"\n"
                         "sha256 = \"" + sha256Of(t.sub("hello-1.0.tar.gz")) + "\"\n"
                         "[build]\ncommands = [\"make\", \"make install DESTDIR=${pkgdir} PREFIX=/usr\"]\n"
                         "[package]\ncommands = [\"/bin/sh mkpkg.sh ${pkgdir} " + pkgFile + "\"]\n");

  testsupport::RunOptions opts;
  // Temporary files go into the test's own folder, where the loop at the end can look for them.
  opts.setEnv = {{"TMPDIR", t.path()}};
  auto build = runPkg({"build", t.sub("hello.toml"), "-w", t.sub("work")}, opts);
  // The later steps all need the package, so a failed build ends the test here.
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  // Only the start is fixed, as the output of the build commands may follow.
  EXPECT_EQ(build.out.rfind("Building package hello-1.0...\n", 0), 0u) << build.out;
  EXPECT_NE(build.out.find("Package hello-1.0 built successfully\n"), std::string::npos);
  ASSERT_TRUE(testsupport::exists(pkgFile));

  const std::string root = t.sub("root");
  auto install = runPkg({"install", pkgFile, "--root", root}, opts);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(install.out, "Installing package from " + pkgFile + "...\nPackage installed successfully\n");
  // Running the program from the new root shows that both its contents and its execute permission
  // came through the package.
  auto hello = runProgram(root + "/usr/bin/hello", {});
  EXPECT_EQ(hello.out, "hello from pkg\n");

  // The extra words must be ignored, not refused.
  auto list = runPkg({"list", "-r", root, "extra", "words"}, opts);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Installed packages:\n  hello\n");

  auto info = runPkg({"info", "hello", "-r", root}, opts);
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out,
            "Package: hello\nVersion: 1.0\nDescription: Says hello\nInstall date: 2026-12-20\n"
            "Files (1):\n  usr/bin/hello\n");

  auto remove = runPkg({"remove", "hello", "-r", root}, opts);
  EXPECT_EQ(remove.status, 0);
  EXPECT_EQ(remove.out, "Removing package hello...\nPackage hello removed successfully\n");
  EXPECT_FALSE(testsupport::exists(root + "/usr/bin/hello"));
  EXPECT_EQ(runPkg({"list", "-r", root}, opts).out, "No packages installed\n");

  // Nothing temporary is left behind by any of these runs.
  for (const auto& name : testsupport::listDir(t.path())) {
    // rfind at position 0 returns 0 only when the name starts with the text.
    EXPECT_NE(name.rfind("install-", 0), 0u) << name;
    EXPECT_NE(name.rfind("pkginfo-", 0), 0u) << name;
  }
}

// Flag values reach the commands: the root decides which database is read.
TEST(CycleTest, RootFlagFormsChooseTheDatabase) {
  testsupport::TempDir t;
  const std::string db = t.sub("r/var/lib/pkgdb");
  // A record with two fields: the output expected below has an empty install date, no description
  // line and no files.
  testsupport::writeFile(db + "/p/.pkginfo", "name = \"p\"\nversion = \"2\"\n");
  const std::string r = t.sub("r");
  // The short flag takes its value attached, as the next word or after "=", and the flag may stand
  // before the command. Given twice, the last value counts: "/a" is dropped and r is read.
  const std::vector<std::vector<std::string>> forms = {
      {"info", "p", "-r" + r},          {"info", "p", "-r", r},        {"info", "-r=" + r, "p"},
      {"info", "--root", r, "p"},       {"info", "--root=" + r, "p"},  {"-r", r, "info", "p"},
      {"info", "--root", "/a", "--root", r, "p"},
  };
  for (const auto& args : forms) {
    auto res = runPkg(args);
    EXPECT_EQ(res.status, 0) << args[1] << " " << args[2];
    EXPECT_EQ(res.out, "Package: p\nVersion: 2\nInstall date: \nFiles (0):\n") << args[2];
  }
  // "-r=" gives the root "=", a relative directory.
  testsupport::RunOptions inT;
  // Run from the empty top of the test folder's tree, so that the relative path "=/var/lib/pkgdb"
  // is looked up there and not where the tests were started.
  inT.cwd = t.path();
  auto eq = runPkg({"info", "-r=", "p"}, inT);
  // The message is expected on standard output.
  EXPECT_EQ(eq.out, "failed to get package info: open =/var/lib/pkgdb/p/.pkginfo: no such file or directory\n");
  // An empty root means "/" (only read here).
  auto empty = runPkg({"info", "--root=", "no-such-package-here"});
  EXPECT_EQ(empty.out,
            "failed to get package info: open /var/lib/pkgdb/no-such-package-here/.pkginfo: "
            "no such file or directory\n");
}

}  // namespace

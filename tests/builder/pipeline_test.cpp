// The stages of a build over a work tree made by the test: directories,
// the command directory, patch staging and the two command stages.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "builder/helpers.h"
#include "pkg/builder/builder.h"
#include "pkg/builder/detail/pipeline.h"
#include "pkg/fetcher/fetcher.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/streams.h"

namespace {

namespace detail = pkg::builder::detail;
using testing::ElementsAre;
using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

using testsupport::messageOf;
// ASSERT_TRUE needs a function returning void, and on failure it leaves this function alone: the
// calling test carries on.
void mkdirs(const std::string& p) { ASSERT_TRUE(base::mkdirAll(p, 0755).ok()) << p; }

TEST(FindSourceDirectory, FirstSubdirectoryByNameElseTheDirectoryItself) {
  testsupport::TempDir t;
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    std::string want;  // relative to the case's directory; "" for itself
  };
  // Files are passed over even when they sort first, as 0file does. Names compare by byte value,
  // so ".git" (0x2e) comes before "0dir" (0x30), and "B" (0x42) before "_" (0x5f) and "b" (0x62).
  const std::vector<Case> cases = {
      {"one-top", {}, {"pkg-1.0"}, "pkg-1.0"},
      {"files-and-dirs", {"Makefile", "configure", "a.patch"}, {"src", "doc"}, "doc"},
      {"files-only", {"Makefile", "main.c"}, {}, ""},
      {"empty", {}, {}, ""},
      {"dot-first", {"0file"}, {"0dir", "a", ".git"}, ".git"},
      {"byte-order", {}, {"b", "B", "_"}, "B"},
  };
  for (const auto& c : cases) {
    const std::string dir = t.sub(c.name);
    mkdirs(dir);
    for (const auto& f : c.files) writeFile(dir + "/" + f, "x");
    for (const auto& d : c.dirs) mkdirs(dir + "/" + d);
    auto got = detail::findSourceDirectory(dir);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want.empty() ? dir : dir + "/" + c.want) << c.name;
  }
}

// Both aa, a link to a directory, and 0.patch, a file, sort ahead of zz, so either would be picked
// if the entry's own type were not checked.
TEST(FindSourceDirectory, LinksToDirectoriesDoNotCountAndThePathIsCleaned) {
  testsupport::TempDir t;
  mkdirs(t.sub("elsewhere"));
  mkdirs(t.sub("src/zz"));
  ASSERT_EQ(::symlink(t.sub("elsewhere").c_str(), t.sub("src/aa").c_str()), 0);
  writeFile(t.sub("src/0.patch"), "x");
  // The doubled slash, "." and "zz/.." reduce to plain src. The result is compared as text, so an
  // uncleaned prefix would fail even though it names the same directory.
  auto got = detail::findSourceDirectory(t.path() + "//src/./zz/../");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, t.sub("src/zz"));

  // With only the link and a file left, the commands run in the directory itself.
  ASSERT_EQ(::rmdir(t.sub("src/zz").c_str()), 0);
  got = detail::findSourceDirectory(t.sub("src"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, t.sub("src"));
}

TEST(FindSourceDirectory, Errors) {
  testsupport::TempDir t;
  writeFile(t.sub("file"), "x");
  EXPECT_EQ(detail::findSourceDirectory("").error().message(), "source directory cannot be empty");
  // The argument ends in a slash but the message does not: the path is cleaned before it is
  // reported.
  EXPECT_EQ(detail::findSourceDirectory(t.path() + "/missing/").error().message(),
            "failed to read source directory " + t.sub("missing") + ": open " + t.sub("missing") +
                ": no such file or directory");
  // Only the beginning is compared, which leaves the wording of the system's reason open.
  EXPECT_THAT(detail::findSourceDirectory(t.sub("file")).error().message(),
              testing::StartsWith("failed to read source directory " + t.sub("file") + ": "));
}

TEST(PrepareDirectories, CreatesAllThreeWithParentsAndAcceptsExisting) {
  testsupport::TempDir t;
  // The expected 0755 holds only under a known umask. The umask belongs to the whole process, so
  // the old value is put back at the end.
  const mode_t old = ::umask(022);
  const std::string s = t.sub("w/sources/p-1"), st = t.sub("w/staging/p-1"), pk = t.sub("w/packages/p-1");
  EXPECT_EQ(messageOf(detail::prepareDirectories(s, st, pk)), "ok");
  for (const auto& d : {t.sub("w"), t.sub("w/sources"), s, st, pk}) EXPECT_EQ(testsupport::modeOf(d), S_IFDIR | 0755) << d;
  // The file shows that a second call leaves the contents of an existing directory alone.
  writeFile(s + "/kept", "x");
  EXPECT_EQ(messageOf(detail::prepareDirectories(s, st, pk)), "ok");
  EXPECT_TRUE(exists(s + "/kept"));
  ::umask(old);
}

// The directories are made in the order sources, staging, packages. Staging fails because its
// parent is a file, so sources is left in place and packages is not begun. The message names the
// requested directory first and then the parent on which mkdir failed.
TEST(PrepareDirectories, FirstFailureNamesTheDirectory) {
  testsupport::TempDir t;
  writeFile(t.sub("w/staging"), "a file in the way");
  const std::string s = t.sub("w/sources/p-1"), st = t.sub("w/staging/p-1"), pk = t.sub("w/packages/p-1");
  EXPECT_EQ(messageOf(detail::prepareDirectories(s, st, pk)),
            "failed to create directory " + st + ": mkdir " + t.sub("w/staging") + ": not a directory");
  EXPECT_TRUE(exists(s));
  EXPECT_FALSE(exists(t.sub("w/packages")));
}

// Members are initialised in the order they are declared, so t has to stay ahead of src and f,
// whose paths are built from it. The umask is pinned for each test because the tests compare exact
// file modes.
class PatchStaging : public testing::Test {
 protected:
  void SetUp() override {
    old_ = ::umask(022);
    mkdirs(src);
  }
  void TearDown() override { ::umask(old_); }
  testsupport::TempDir t;
  std::string src = t.sub("sources/p-1");
  pkg::fetcher::Fetcher f = pkg::fetcher::NewFetcher(t.sub("cache"));
  mode_t old_ = 0;
};

// The sources have modes 0755, 0600 and 0444, yet the copies are 0644, so the source's mode is not
// carried over. Three patches leave two files because both fix.patch files map to the same name in
// src.
TEST_F(PatchStaging, CopiesUnderTheLastElementWithFreshModes) {
  writeFile(t.sub("patches/a/fix.patch"), "first\n", 0755);
  writeFile(t.sub("patches/b/fix.patch"), "second\n", 0600);
  writeFile(t.sub("patches/other.diff"), "other\n", 0444);
  EXPECT_EQ(messageOf(f.ApplyPatches(src, {t.sub("patches/a/fix.patch"), t.sub("patches/other.diff"),
                                           t.sub("patches/b/fix.patch")})),
            "ok");
  EXPECT_EQ(testsupport::listDir(src), (std::vector<std::string>{"fix.patch", "other.diff"}));
  EXPECT_EQ(readFile(src + "/fix.patch"), "second\n");  // the later one wins
  EXPECT_EQ(testsupport::modeOf(src + "/fix.patch"), S_IFREG | 0644);
  EXPECT_EQ(testsupport::modeOf(src + "/other.diff"), S_IFREG | 0644);
}

// The directories in the given path serve to find the patch and are then dropped: p/rel.patch is
// read below here and lands as src/rel.patch.
TEST_F(PatchStaging, RelativePatchPathsAreTakenFromTheCurrentDirectory) {
  writeFile(t.sub("here/p/rel.patch"), "rel\n");
  testsupport::CwdGuard cwd(t.sub("here"));
  EXPECT_EQ(messageOf(f.ApplyPatches(src, {"p/rel.patch"})), "ok");
  EXPECT_EQ(readFile(src + "/rel.patch"), "rel\n");
}

// Patches are copied one at a time with no rollback: ok1.patch stays after missing.patch fails,
// and ok2.patch is not reached.
TEST_F(PatchStaging, FirstFailureStopsTheList) {
  writeFile(t.sub("ok1.patch"), "1");
  writeFile(t.sub("ok2.patch"), "2");
  // The patch p/docs maps to src/docs, which is already a directory, so opening the destination is
  // the step that fails and the error names the destination.
  mkdirs(src + "/docs");
  writeFile(t.sub("p/docs"), "named like a directory");
  EXPECT_EQ(messageOf(f.ApplyPatches(src, {t.sub("ok1.patch"), "missing.patch", t.sub("ok2.patch")})),
            "failed to apply patch missing.patch: failed to copy patch file: open missing.patch: no such file or "
            "directory");
  EXPECT_TRUE(exists(src + "/ok1.patch"));
  EXPECT_FALSE(exists(src + "/ok2.patch"));
  EXPECT_EQ(messageOf(f.ApplyPatches(src, {t.sub("p/docs")})),
            "failed to apply patch " + t.sub("p/docs") + ": failed to copy patch file: open " + src +
                "/docs: is a directory");
  // A directory can be opened for reading and fails at the first read, which is why this message
  // says read where the others say open.
  EXPECT_EQ(messageOf(f.ApplyPatches(src, {t.path()})),
            "failed to apply patch " + t.path() + ": failed to copy patch file: read " + t.path() +
                ": is a directory");
}

// The source directory handed over does not exist, and neither does the builder's work directory.
// With an empty patch list the call succeeds without looking for the one or creating the other.
TEST_F(PatchStaging, NoPatchesTouchesNothing) {
  const pkg::builder::Builder b(t.sub("w"));
  auto r = buildertest::makeRecipe({});
  EXPECT_EQ(messageOf(detail::applyPatches(b, r, t.sub("does/not/exist"))), "ok");
  EXPECT_FALSE(exists(t.sub("does")));
  EXPECT_FALSE(exists(t.sub("w")));
}

// The new content is shorter on purpose: without truncation the file would read "newh longer old
// content". The mode stays 0600 because a creation mode applies to files that open creates, not to
// existing ones.
TEST(CopyFile, TruncatesAnExistingFileAndKeepsItsMode) {
  testsupport::TempDir t;
  writeFile(t.sub("src"), "new", 0755);
  writeFile(t.sub("dst"), "much longer old content", 0600);
  EXPECT_EQ(messageOf(pkg::fetcher::copyFile(t.sub("src"), t.sub("dst"))), "ok");
  EXPECT_EQ(readFile(t.sub("dst")), "new");
  EXPECT_EQ(testsupport::modeOf(t.sub("dst")), S_IFREG | 0600);
}

TEST(CopyFile, UnreadableOrUnwritableEnds) {
  testsupport::TempDir t;
  writeFile(t.sub("src"), "x");
  EXPECT_EQ(messageOf(pkg::fetcher::copyFile(t.sub("nope"), t.sub("dst"))),
            "open " + t.sub("nope") + ": no such file or directory");
  EXPECT_EQ(messageOf(pkg::fetcher::copyFile(t.sub("src"), t.sub("no/dir/dst"))),
            "open " + t.sub("no/dir/dst") + ": no such file or directory");
  // The first copy failed on its source, so a dst here would mean that the destination had been
  // created before the source was known to open.
  EXPECT_FALSE(exists(t.sub("dst")));
}

// A copy onto the file itself (or a hard link to it) would truncate the
// only copy of the bytes.
TEST(CopyFile, SameFileKeepsItsContent) {
  testsupport::TempDir t;
  writeFile(t.sub("a"), "precious");
  ASSERT_EQ(::link(t.sub("a").c_str(), t.sub("b").c_str()), 0);
  EXPECT_EQ(messageOf(pkg::fetcher::copyFile(t.sub("a"), t.sub("a"))), "ok");
  // The two names differ here, so comparing paths would not reveal that they are one file. The
  // file's identity has to be checked before anything is truncated.
  EXPECT_EQ(messageOf(pkg::fetcher::copyFile(t.sub("a"), t.sub("b"))), "ok");
  EXPECT_EQ(readFile(t.sub("a")), "precious");
}

// An unpacked archive may leave a link at a patch's destination; writing
// through it would change a file outside the source tree.
TEST(CopyFile, DoesNotWriteThroughALinkAtTheDestination) {
  testsupport::TempDir t;
  writeFile(t.sub("patch"), "patch");
  writeFile(t.sub("outside"), "untouched");
  ASSERT_EQ(::symlink(t.sub("outside").c_str(), t.sub("dst").c_str()), 0);
  // This is the ELOOP text, which open gives when it is told not to follow a link in the last path
  // element.
  EXPECT_EQ(messageOf(pkg::fetcher::copyFile(t.sub("patch"), t.sub("dst"))),
            "open " + t.sub("dst") + ": too many levels of symbolic links");
  EXPECT_EQ(readFile(t.sub("outside")), "untouched");
}

// src holds one subdirectory, p-1, which serves as the command directory until a test adds
// another. pkgdir is a path that is not created here, so a test can tell whether a stage made it.
class CommandStages : public testing::Test {
 protected:
  void SetUp() override {
    mkdirs(src + "/p-1");
    mkdirs(stage);
  }
  testsupport::TempDir t;
  std::string src = t.sub("w/sources/p-1"), stage = t.sub("w/staging/p-1"), pkgdir = t.sub("w/packages/p-1");
};

TEST_F(CommandStages, NumbersCountEmptyCommandsAndTheFirstFailureStops) {
  writeFile(t.sub("fail.sh"), "exit 3\n");
  writeFile(t.sub("mark.sh"), "echo \"$1\" >> '" + t.sub("log") + "'\n");
  const std::string mark = "/bin/sh " + t.sub("mark.sh");
  // Positions count from 1 and blank commands keep theirs: b1 is 1, the two blanks are 2 and 3, b4
  // is 4 and the failing script is 5. b6 must not reach the log.
  auto r = buildertest::makeRecipe({mark + " b1", "", " \t ", mark + " b4", "/bin/sh " + t.sub("fail.sh"), mark + " b6"},
                                   {mark + " p1"});
  EXPECT_EQ(messageOf(detail::executeBuild(r, src, stage)), "build command 5 failed: exit status 3");
  EXPECT_EQ(readFile(t.sub("log")), "b1\nb4\n");

  // The log is appended to across both stages, so it still starts with b1 and b4. The p1 command
  // given above is replaced before the package stage runs and leaves no trace.
  r.Package.Commands = {"", mark + " p2", "/bin/sh " + t.sub("fail.sh"), mark + " p4"};
  EXPECT_EQ(messageOf(detail::packageFiles(r, src, stage, pkgdir)), "package command 3 failed: exit status 3");
  EXPECT_EQ(readFile(t.sub("log")), "b1\nb4\np2\n");
}

TEST_F(CommandStages, EmptyListsRunNothingButStillNeedTheSourceDirectory) {
  auto r = buildertest::makeRecipe({});
  EXPECT_EQ(messageOf(detail::executeBuild(r, src, stage)), "ok");
  EXPECT_EQ(messageOf(detail::packageFiles(r, src, stage, pkgdir)), "ok");
  // The source directory is looked up before the command list matters, so a missing one is an
  // error even with nothing to run.
  EXPECT_EQ(messageOf(detail::executeBuild(r, t.sub("missing"), stage)),
            "failed to find source directory: failed to read source directory " + t.sub("missing") + ": open " +
                t.sub("missing") + ": no such file or directory");
  EXPECT_EQ(messageOf(detail::packageFiles(r, "", stage, pkgdir)),
            "failed to find source directory: source directory cannot be empty");
}

TEST_F(CommandStages, PackageCommandsFindTheCommandDirectoryAfresh) {
  buildertest::writeProbe(t.sub("probe-build"), t.sub("out-build"));
  buildertest::writeProbe(t.sub("probe-pkg"), t.sub("out-pkg"));
  // The second build command makes .early, which sorts ahead of p-1. The build stage has already
  // chosen p-1 by then, while the package stage searches again and gets .early.
  auto r = buildertest::makeRecipe({t.sub("probe-build"), "/bin/mkdir ${srcdir}/.early"}, {t.sub("probe-pkg")},
                                   {"FROM_RECIPE=1"});
  EXPECT_EQ(messageOf(detail::executeBuild(r, src, stage)), "ok");
  EXPECT_EQ(messageOf(detail::packageFiles(r, src, stage, pkgdir)), "ok");
  const auto b = buildertest::readProbe(t.sub("out-build"));
  const auto p = buildertest::readProbe(t.sub("out-pkg"));
  EXPECT_EQ(b.cwd, src + "/p-1");
  EXPECT_EQ(p.cwd, src + "/.early");
  // Both stages get the same environment.
  EXPECT_EQ(b.env, p.env);
  EXPECT_EQ(p.var("FROM_RECIPE"), "1");
  // Running the package commands does not create the package directory.
  EXPECT_FALSE(exists(pkgdir));
}

// The commands run inside the source tree, so a relative work directory
// must not reach them as relative paths: they would name a tree below the
// command directory, and `make install DESTDIR=...` would miss the staging
// directory.
TEST_F(CommandStages, RelativeWorkDirectoryReachesCommandsAsAbsolutePaths) {
  // The two files test two separate routes to the staging directory: by-env goes through the
  // DESTDIR variable, by-arg through the path substituted into the command line. A relative path
  // in either would resolve below p-1, where the commands run.
  buildertest::writeProbe(t.sub("probe"), t.sub("out"), "echo staged > \"$DESTDIR/by-env\"\necho \"$2\" > \"$1/by-arg\"");
  auto r = buildertest::makeRecipe({t.sub("probe") + " ${pkgdir} ${srcdir}"});
  // With t as the current directory, the relative w/sources/p-1 and w/staging/p-1 name the same
  // directories as src and stage.
  testsupport::CwdGuard cwd(t.path());
  EXPECT_EQ(messageOf(detail::executeBuild(r, "w/sources/p-1", "w/staging/p-1")), "ok");
  const auto p = buildertest::readProbe(t.sub("out"));
  EXPECT_EQ(p.cwd, src + "/p-1");
  // In the build stage ${pkgdir} stands for the staging directory, as DESTDIR and PKGDIR do, and
  // not for the fixture's pkgdir.
  EXPECT_THAT(p.argv, ElementsAre("/bin/sh", t.sub("probe"), stage, src));
  EXPECT_EQ(p.var("DESTDIR"), stage);
  EXPECT_EQ(p.var("PKGDIR"), stage);
  EXPECT_EQ(readFile(stage + "/by-env"), "staged\n");
  EXPECT_EQ(readFile(stage + "/by-arg"), src + "\n");
}

}  // namespace

// Packager: unpacking package files and reading their records.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "pkg/packager/packager.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/package.h"

namespace {

using testsupport::Kind;
using testsupport::writeFile;

// Points TMPDIR at a folder of the test's own, so it can check that every
// "pkginfo-" directory is gone afterwards.
class PackagerTest : public ::testing::Test {
 protected:
  // Writing .keep creates the folder, which must exist before TMPDIR points to it.
  void SetUp() override {
    writeFile(tmpdir + "/.keep", "");
    tmpdirEnv_.emplace("TMPDIR", tmpdir);
  }
  // The listing must hold .keep and nothing else, so a temporary directory left behind by any test
  // of this fixture fails it.
  void TearDown() override {
    tmpdirEnv_.reset();
    EXPECT_THAT(testsupport::listDir(tmpdir), ::testing::ElementsAre(".keep"));
  }

  testsupport::TempDir t;
  // Members are initialised in order of declaration, so t must stand above this line and the next,
  // which both use it.
  std::string tmpdir = t.sub("tmp");
  pkg::packager::Packager packager = pkg::packager::NewPackager(t.sub("unused-work-dir"));

 private:
  // Optional because the guard is created in SetUp, once the folder exists, and not together with
  // the fixture.
  std::optional<testsupport::ScopedEnv> tmpdirEnv_;
};

class PackagerKinds : public PackagerTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(PackagerKinds, ReadsTheRecordAtTheTop) {
  // The text is kept because it is compared twice: field by field through ReadPkgInfo, and byte
  // for byte with the extracted .pkginfo.
  std::string text = testsupport::record("hello", "1.0", {"usr/bin/hello"}, {"zlib"}, "Says hello", "today");
  std::string p = testsupport::makePackage(t.path(), "hello", GetParam(), text, {{"usr/bin/hello", "hi", 0755}});
  auto info = packager.ReadPkgInfo(p);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Name, "hello");
  EXPECT_EQ(info->Version, "1.0");
  EXPECT_EQ(info->Description, "Says hello");
  EXPECT_THAT(info->Dependencies, ::testing::ElementsAre("zlib"));
  EXPECT_THAT(info->Files, ::testing::ElementsAre("usr/bin/hello"));
  EXPECT_EQ(info->InstallDate, "today");

  // Extract makes the missing parents of its destination.
  std::string dest = t.sub("a/b/c");
  ASSERT_TRUE(packager.Extract(p, dest).ok());
  EXPECT_EQ(testsupport::readFile(dest + "/usr/bin/hello"), "hi");
  EXPECT_EQ(testsupport::readFile(dest + "/.pkginfo"), text);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PackagerKinds, ::testing::ValuesIn(testsupport::allKinds()),
                         [](const auto& info) { return testsupport::kindName(info.param); });

TEST_F(PackagerTest, Failures) {
  // The record lies in sub/, and the error shows that it is looked for at the top alone.
  std::string nested = testsupport::makePackage(t.path(), "nested", Kind::TarGz, "",
                                            {{"sub/.pkginfo", testsupport::record("x", "1", {})}});
  auto r1 = packager.ReadPkgInfo(nested);
  ASSERT_FALSE(r1.ok());
  // The number in the directory name changes from run to run, so the message is matched by
  // pattern.
  EXPECT_THAT(r1.error().message(),
              ::testing::MatchesRegex("open " + tmpdir + "/pkginfo-[0-9]+/\\.pkginfo: no such file or directory"));

  // The format is judged by the file name, so the content "x" plays no part in this failure.
  writeFile(t.sub("p.rpm"), "x");
  auto r2 = packager.ReadPkgInfo(t.sub("p.rpm"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "failed to extract archive: format unrecognized by filename: " + t.sub("p.rpm"));

  // Valid TOML, but an array of numbers where the name must be a string.
  std::string bad = testsupport::makePackage(t.path(), "bad", Kind::Tar, "name = [1]\n", {});
  auto r3 = packager.ReadPkgInfo(bad);
  ASSERT_FALSE(r3.ok());
  EXPECT_THAT(r3.error().message(), ::testing::StartsWith("toml: line 1 (last key \"name\"): incompatible types: "));

  writeFile(t.sub("file"), "x");
  // The parent of the destination is a regular file, so making it fails; the message names that
  // parent and not the full destination.
  auto r4 = packager.Extract(bad, t.sub("file/dest"));
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().message(), "failed to create destination directory: mkdir " + t.sub("file") + ": not a directory");

  // A temporary directory that cannot be made.
  ::setenv("TMPDIR", t.sub("file").c_str(), 1);
  // TMPDIR is a regular file here, so no directory can be made below it, not even by root, whom
  // permissions would not stop.
  auto r5 = packager.ReadPkgInfo(bad);
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  // TMPDIR is set back before this check, because a failed ASSERT leaves the test at once.
  ASSERT_FALSE(r5.ok());
  EXPECT_THAT(r5.error().message(), ::testing::MatchesRegex("failed to create temp directory: mkdir " + t.sub("file") +
                                                            "/pkginfo-[0-9]+: not a directory"));
}

}  // namespace

// The .pkginfo text: the writer's exact bytes, and reading records back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/packager/packager.h"
#include "support/files.h"

namespace {

using pkg::packager::decodePkgInfo;
using pkg::packager::formatPkgInfo;
using pkg::packager::PkgInfo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool same(const PkgInfo& a, const PkgInfo& b) {
  return a.Name == b.Name && a.Version == b.Version && a.Description == b.Description &&
         a.Dependencies == b.Dependencies && a.Files == b.Files && a.InstallDate == b.InstallDate;
}

std::string allControls() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s + '\x7f';
}

TEST(PkgInfoFormatTest, SixLinesWithEveryEscape) {
  struct Case {
    PkgInfo info;
    std::string text;
  } cases[] = {
      {{}, "name = \"\"\nversion = \"\"\ndescription = \"\"\ndependencies = []\nfiles = []\ninstall_date = \"\"\n"},
      {{"zlib", "1.3", "", {}, {"usr/lib/libz.so"}, ""},
       "name = \"zlib\"\nversion = \"1.3\"\ndescription = \"\"\ndependencies = []\n"
       "files = [\"usr/lib/libz.so\"]\ninstall_date = \"\"\n"},
      {{"q\"b\\", "t\tn\nr\rf\fb\b", allControls(), {"a", "é日本😀", ""}, {"x y", "\x7f"}, "2026-12-20\x01"},
       "name = \"q\\\"b\\\\\"\n"
       "version = \"t\\tn\\nr\\rf\\fb\\b\"\n"
       "description = \"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000B\\f\\r\\u000E\\u000F"
       "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001A\\u001B\\u001C\\u001D\\u001E"
       "\\u001F\\u007F\"\n"
       "dependencies = [\"a\", \"é日本😀\", \"\"]\n"
       "files = [\"x y\", \"\\u007F\"]\n"
       "install_date = \"2026-12-20\\u0001\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPkgInfo(c.info), c.text);
}

TEST(PkgInfoFormatTest, WrittenRecordsReadBackUnchanged) {
  const PkgInfo records[] = {
      {},
      {"hello", "1.0", "", {}, {}, ""},
      {"q\"b\\", allControls(), "line one\nline two\ttab \"quoted\" back\\slash", {"zlib", "Zlib"},
       {"/usr/bin/x", "a\"b", "c\\d", "ünï"}, "2026-12-20 07:00 +0100"},
      {"é", "\u2028\u00a0\ufeff", "😀 \U0010FFFD", {""}, {""}, "\x7f"},
  };
  for (const auto& r : records) {
    auto back = decodePkgInfo(formatPkgInfo(r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(same(*back, r)) << formatPkgInfo(r);
    EXPECT_EQ(pkg::packager::formattedSize(r), formatPkgInfo(r).size()) << formatPkgInfo(r);
  }
}

TEST(PkgInfoDecodeTest, Fields) {
  auto onlyTwo = decodePkgInfo("name = \"a\"\nversion = \"1\"\n");
  ASSERT_TRUE(onlyTwo.ok()) << onlyTwo.error().message();
  EXPECT_TRUE(same(*onlyTwo, PkgInfo{"a", "1", "", {}, {}, ""}));

  auto cased = decodePkgInfo("Name = \"a\"\nFILES = [\"x\", \"y\"]\nunknown = 3\n[extra]\nk = true\n");
  ASSERT_TRUE(cased.ok()) << cased.error().message();
  EXPECT_TRUE(same(*cased, PkgInfo{"a", "", "", {}, {"x", "y"}, ""}));

  auto filesAsText = decodePkgInfo("name = \"a\"\nfiles = \"usr/bin/a\"\n");
  ASSERT_FALSE(filesAsText.ok());
  EXPECT_THAT(filesAsText.error().message(), StartsWith("toml: line 2 (last key \"files\"): incompatible types: "));
  EXPECT_THAT(filesAsText.error().message(), HasSubstr("; destination has type slice"));

  auto bad = decodePkgInfo("name = \n");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("toml: line 1"));
}

TEST(PkgInfoReadTest, FileErrorsAreTheSystemsOwn) {
  testsupport::TempDir t;
  auto missing = pkg::packager::readPkgInfoFromFile(t.sub(".pkginfo"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + t.sub(".pkginfo") + ": no such file or directory");

  testsupport::writeFile(t.sub("ok/.pkginfo"), "name = \"ok\"\ninstall_date = \"when\"\n");
  auto ok = pkg::packager::readPkgInfoFromFile(t.sub("ok/.pkginfo"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(same(*ok, PkgInfo{"ok", "", "", {}, {}, "when"}));
}

}  // namespace

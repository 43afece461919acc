/*
 * Feeds literal strings to the path functions and compares the text that comes back; the tests
 * create nothing on disk. The table for clean holds the rules that the join cases build on:
 * doubled slashes, single dots and trailing slashes go, and a parent step takes away the element
 * before it.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace {

TEST(PathTest, CleanTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},       {"//a//b/", "/a/b"},
      {"a/../..", ".."},  {"/../x", "/x"},     {"a/./b/.", "a/b"}, {"a/b/../../../c", "../c"},
      {"../../a", "../../a"}, {"/a/b/../..", "/"}, {"./", "."},  {"a//b", "a/b"},
      {"..hidden", "..hidden"}, {"///", "/"},  {"a/..", "."},    {"/tmp/pkg-work/", "/tmp/pkg-work"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::path::clean(c.in), c.want) << "clean(" << c.in << ")";
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  using base::path::join;
  EXPECT_EQ(join({"/", "var", "lib", "pkgdb"}), "/var/lib/pkgdb");
  EXPECT_EQ(join({"/mnt/lfs/", "var", "lib", "pkgdb"}), "/mnt/lfs/var/lib/pkgdb");
  EXPECT_EQ(join({"sysroot", "var"}), "sysroot/var");
  EXPECT_EQ(join({"", "a", "", "b"}), "a/b");
  // Nothing but empty elements gives an empty result, whereas clean turns an empty path into a
  // dot.
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"/tmp/d", "/etc/x"}), "/tmp/d/etc/x");
  EXPECT_EQ(join({"/tmp/d", "../d2/x"}), "/tmp/d2/x");
}

TEST(PathTest, BaseAndDir) {
  EXPECT_EQ(base::path::base("a/b/patch.diff"), "patch.diff");
  EXPECT_EQ(base::path::base("/foo-1.2/"), "foo-1.2");
  EXPECT_EQ(base::path::base(""), ".");
  EXPECT_EQ(base::path::base("///"), "/");
  EXPECT_EQ(base::path::dir("/a/b/c"), "/a/b");
  EXPECT_EQ(base::path::dir("c"), ".");
  EXPECT_EQ(base::path::dir("/c"), "/");
}

}  // namespace

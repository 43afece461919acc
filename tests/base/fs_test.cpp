/*
 * Checks the file system helpers against a real temporary directory: error wording, creating and
 * removing trees, and directory listing. Messages are compared whole, so the operation, the path
 * and the lower-case cause are all fixed.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "support/files.h"

namespace {

using testsupport::TempDir;

TEST(FsTest, SystemErrorTexts) {
  TempDir t;
  auto missing = base::readFile(t.sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + t.sub("nope") + ": no such file or directory");

  // Opening a directory for reading succeeds and only the read fails, so the message starts with
  // "read", not "open".
  auto dir = base::readFile(t.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + t.path() + ": is a directory");

  EXPECT_EQ(base::sysError2("rename", "a", "b", EACCES).message(), "rename a b: permission denied");
}

TEST(FsTest, MkdirAllNamesTheFailingComponent) {
  TempDir t;
  ASSERT_TRUE(base::mkdirAll(t.sub("a/b/c"), 0755).ok());
  // Repeating the call on an existing tree must succeed too.
  ASSERT_TRUE(base::mkdirAll(t.sub("a/b/c"), 0755).ok());
  testsupport::writeFile(t.sub("f"), "x");
  // The message names f, the file standing in the way, not the deeper path that was asked for.
  auto st = base::mkdirAll(t.sub("f/g/h"), 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mkdir " + t.sub("f") + ": not a directory");
  // An existing last component is accepted only if it is a directory.
  auto st2 = base::mkdirAll(t.sub("f"), 0755);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), "mkdir " + t.sub("f") + ": not a directory");
}

TEST(FsTest, ReadDirSortedByteOrderAndOwnTypes) {
  TempDir t;
  testsupport::writeFile(t.sub("b"), "");
  testsupport::writeFile(t.sub("B"), "");
  ASSERT_TRUE(base::mkdirAll(t.sub("a"), 0755).ok());
  ASSERT_TRUE(base::mkdirAll(t.sub(".dot"), 0755).ok());
  // The link points to a directory yet must be listed with isDir false: the type is the entry's
  // own, not its target's.
  ASSERT_EQ(::symlink("a", t.sub("link").c_str()), 0);
  auto r = base::readDirSorted(t.path());
  ASSERT_TRUE(r.ok());
  std::vector<std::pair<std::string, bool>> got;
  for (auto& e : *r) got.emplace_back(e.name, e.isDir);
  // Byte order puts '.' (0x2E) before 'B' (0x42) and capitals before 'a' (0x61), whatever the
  // locale.
  std::vector<std::pair<std::string, bool>> want = {
      {".dot", true}, {"B", false}, {"a", true}, {"b", false}, {"link", false}};
  EXPECT_EQ(got, want);
}

TEST(FsTest, TempDirAndRemoveAll) {
  TempDir t;
  auto d = base::makeTempDir(t.path(), "install-");
  ASSERT_TRUE(d.ok());
  struct stat st;
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must admit the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(d->rfind(t.path() + "/install-", 0), 0u);
  testsupport::writeFile(*d + "/x/y/z", "data");
  EXPECT_TRUE(base::removeAll(*d).ok());
  EXPECT_FALSE(testsupport::exists(*d));
  // Removing a path that is already gone counts as success.
  EXPECT_TRUE(base::removeAll(*d).ok());
}

}  // namespace

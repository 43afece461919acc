// Paths resolved inside a root to a held folder and a last element: links
// above the last element are followed as the system under the root sees
// them, the last element never is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/installer/detail/rootfs.h"
#include "support/files.h"

namespace {

using pkg::installer::detail::FolderCache;
using pkg::installer::detail::Place;
using pkg::installer::detail::RootFs;

// A root with the links a real system has, and a few hostile ones.
class RootFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(t.sub("root/usr/lib/libc.so"), "c");
    testsupport::writeFile(t.sub("root/usr/bin/bash"), "b");
    testsupport::writeFile(t.sub("root/etc/file"), "f");
    testsupport::writeFile(t.sub("outside/secret"), "s");
    link("usr/lib", "lib64");                 // relative
    link("/usr/lib", "lib");                  // absolute: below the root
    link("bash", "usr/bin/sh");               // a link as the last element
    link("../../../../..", "usr/up");         // climbs: stops at the root
    link(t.sub("outside"), "out");            // a host path: read below the root
    link("nowhere", "dangling");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), t.sub("root/" + at).c_str()), 0) << at;
  }
  // The identity of a host folder.
  std::pair<dev_t, ino_t> idOf(const std::string& host) {
    struct stat st;
    EXPECT_EQ(::stat(host.c_str(), &st), 0) << host;
    return {st.st_dev, st.st_ino};
  }

  testsupport::TempDir t;
};

TEST_F(RootFsTest, PlacesResolveTheFolderAndKeepTheLastElement) {
  auto fs = RootFs::open(t.sub("root"));
  ASSERT_TRUE(fs.ok());
  struct Case {
    const char* rel;
    const char* folder;  // host folder under the root it must be, "" for an error
    const char* name;
    int err;
  };
  const Case cases[] = {
      {"usr/lib/libc.so", "usr/lib", "libc.so", 0},
      {"top", "", "top", 0},
      {"lib64/libc.so", "usr/lib", "libc.so", 0},
      {"lib/libc.so", "usr/lib", "libc.so", 0},
      {"usr/bin/sh", "usr/bin", "sh", 0},            // the link itself, not bash
      {"lib", "", "lib", 0},                         // likewise at the top
      {"usr/up/etc/file", "etc", "file", 0},         // ".." stops at the root
      {"out/secret", "", "", ENOENT},                // never the host's folder
      {"dangling/x", "", "", ENOENT},
      {"etc/file/x", "", "", ENOTDIR},
      {"loop-a/x", "", "", ELOOP},
      {"usr/..", "", "", EINVAL},
      {"", "", "", EINVAL},
  };
  for (const auto& c : cases) {
    FolderCache cache(*fs);
    Place p = cache.place(c.rel);
    if (c.err != 0) {
      EXPECT_EQ(p.folder, nullptr) << c.rel;
      EXPECT_EQ(cache.error(), c.err) << c.rel << ": " << std::strerror(cache.error());
      continue;
    }
    ASSERT_NE(p.folder, nullptr) << c.rel << ": " << std::strerror(cache.error());
    EXPECT_EQ(p.name, c.name) << c.rel;
    auto want = idOf(std::string(t.sub("root")) + "/" + c.folder);
    EXPECT_EQ(std::make_pair(p.folder->dev, p.folder->ino), want) << c.rel;
  }
}

TEST_F(RootFsTest, SpellingsThroughLinksAreOnePlace) {
  auto fs = RootFs::open(t.sub("root"));
  ASSERT_TRUE(fs.ok());
  FolderCache cache(*fs, /*keep=*/true);
  Place a = cache.place("usr/lib/libc.so");
  Place b = cache.place("lib64/libc.so");
  Place c = cache.place("lib/libc.so");
  Place other = cache.place("usr/lib/libm.so");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == c);
  EXPECT_FALSE(a == other);
  EXPECT_EQ(pkg::installer::detail::PlaceHash{}(a), pkg::installer::detail::PlaceHash{}(b));
}

TEST_F(RootFsTest, AHeldFolderStaysWhereItWasWhenTheLinkAboveChanges) {
  auto fs = RootFs::open(t.sub("root"));
  ASSERT_TRUE(fs.ok());
  FolderCache cache(*fs, /*keep=*/true);
  Place before = cache.place("lib/new.so");
  ASSERT_NE(before.folder, nullptr);
  // The link is pointed elsewhere: the held place still is usr/lib.
  ASSERT_EQ(::unlink(t.sub("root/lib").c_str()), 0);
  ASSERT_EQ(::mkdir(t.sub("root/opt").c_str(), 0755), 0);
  link("opt", "lib");
  int fd = ::openat(before.dirFd(), before.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(testsupport::exists(t.sub("root/usr/lib/new.so")));
  EXPECT_FALSE(testsupport::exists(t.sub("root/opt/new.so")));
  // A kept cache answers from what it holds; a fresh one sees the new link.
  EXPECT_TRUE(cache.place("lib/x") == cache.place("usr/lib/x"));
  FolderCache fresh(*fs);
  Place now = fresh.place("lib/x");
  ASSERT_NE(now.folder, nullptr);
  EXPECT_EQ(std::make_pair(now.folder->dev, now.folder->ino), idOf(t.sub("root/opt")));
}

}  // namespace

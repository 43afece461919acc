// Folders resolved inside a root: links on the way are followed as the
// system under the root sees them, and a folder is known after by its
// identity and its path without links, whatever a table holds open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/rootfs.h"
#include "support/files.h"

namespace {

using pkg::installer::detail::Folder;
using pkg::installer::detail::Folders;
using pkg::installer::detail::RootFs;
using Hold = Folders::Hold;
using Again = Folders::Again;

// A root with the links a real system has, and a few hostile ones.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(t.sub("root/usr/lib/libc.so"), "c");
    testsupport::writeFile(t.sub("root/usr/bin/bash"), "b");
    testsupport::writeFile(t.sub("root/etc/file"), "f");
    testsupport::writeFile(t.sub("outside/secret"), "s");
    ASSERT_EQ(::mkdir(t.sub("root/usr/lib/real").c_str(), 0755), 0);
    link("usr/lib", "lib64");                 // relative
    link("/usr/lib", "lib");                  // absolute: below the root
    link("bash", "usr/bin/sh");               // a link to a file
    link("real", "usr/lib/alias");            // a sibling that is a link
    link("../../../../..", "usr/up");         // climbs: stops at the root
    link(t.sub("outside"), "out");            // a host path: read below the root
    link("nowhere", "dangling");
    link("gone", "usr/lib/dangling");
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    auto opened = RootFs::open(t.sub("root"));
    ASSERT_TRUE(opened.ok());
    fs.emplace(std::move(*opened));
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
  // The identity of what fd is open on (-1: none).
  static std::pair<dev_t, ino_t> idOfFd(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
  }

  testsupport::TempDir t;
  std::optional<RootFs> fs;
};

TEST_F(FoldersTest, FoldersResolveAsTheKernelDoesWhateverIsHeld) {
  struct Case {
    const char* rel;
    const char* is;  // the folder under the root it must be (its path without links)
    int err;
  };
  const Case cases[] = {
      {"usr/lib", "usr/lib", 0},
      {"", "", 0},
      {"lib64", "usr/lib", 0},
      {"lib", "usr/lib", 0},
      {"usr/lib/real", "usr/lib/real", 0},
      {"usr/lib/alias", "usr/lib/real", 0},
      {"lib/real", "usr/lib/real", 0},
      {"usr/up/etc", "etc", 0},       // ".." stops at the root
      {"usr/up", "", 0},
      {"out", "", ENOENT},            // never the host's folder
      {"dangling", "", ENOENT},
      {"usr/lib/dangling", "", ENOENT},
      {"usr/lib/missing", "", ENOENT},
      {"etc/file", "", ENOTDIR},
      {"usr/bin/sh", "", ENOTDIR},    // a link to a file
      {"etc/file/x", "", ENOTDIR},
      {"loop-a", "", ELOOP},
  };
  for (Hold hold : {Hold::kEvery, Hold::kLast, Hold::kNone}) {
    for (Again again : {Again::kFirst, Again::kFresh}) {
      Folders folders(*fs, hold, again);
      // Asked twice: the second answer is the same, remembered or not.
      for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
          const std::string where = std::string(c.rel) + " hold " + std::to_string(int(hold)) + " again " +
                                    std::to_string(int(again)) + " round " + std::to_string(round);
          const Folder& f = folders.get(c.rel);
          EXPECT_EQ(f.err, c.err) << where << ": " << std::strerror(f.err);
          if (c.err != 0) continue;
          const auto want = idOf(t.sub("root/") + c.is);
          EXPECT_EQ(std::make_pair(f.dev, f.ino), want) << where;
          EXPECT_EQ(folders.plainPath(f), c.is) << where;
          // Held unless the table holds nothing; reopened either way.
          if (hold == Hold::kNone) {
            EXPECT_FALSE(f.fd.valid()) << where;
          } else {
            EXPECT_EQ(idOfFd(f.dirFd()), want) << where;
          }
          base::Fd again2(folders.reopen(f));
          EXPECT_EQ(idOfFd(again2.get()), want) << where;
        }
      }
    }
  }
}

TEST_F(FoldersTest, SpellingsThroughLinksAreOnePlace) {
  Folders folders(*fs, Hold::kNone);
  const std::string a = folders.get("usr/lib").placeKey("libc.so");
  EXPECT_EQ(folders.get("lib64").placeKey("libc.so"), a);
  EXPECT_EQ(folders.get("lib").placeKey("libc.so"), a);
  EXPECT_EQ(folders.get("usr/up/usr/lib").placeKey("libc.so"), a);
  EXPECT_NE(folders.get("usr/lib").placeKey("libm.so"), a);
  EXPECT_NE(folders.get("usr/lib/real").placeKey("libc.so"), a);
}

// The link above a folder is pointed elsewhere after the folder was found.
TEST_F(FoldersTest, TheFirstIdentityOutlastsALinkChangedAbove) {
  Folders every(*fs, Hold::kEvery);
  Folders none(*fs, Hold::kNone);
  Folders last(*fs, Hold::kLast);
  const Folder& held = every.get("lib");
  const Folder& located = none.get("lib");
  const Folder& lastOne = last.get("lib");
  ASSERT_EQ(held.err, 0);
  ASSERT_EQ(located.err, 0);
  ASSERT_EQ(lastOne.err, 0);
  ASSERT_EQ(::unlink(t.sub("root/lib").c_str()), 0);
  ASSERT_EQ(::mkdir(t.sub("root/opt").c_str(), 0755), 0);
  link("opt", "lib");
  (void)last.get("etc");  // lib's descriptor is let go

  int fd = ::openat(held.dirFd(), "new.so", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(testsupport::exists(t.sub("root/usr/lib/new.so")));
  EXPECT_FALSE(testsupport::exists(t.sub("root/opt/new.so")));
  const auto usrLib = idOf(t.sub("root/usr/lib"));
  // Asked again: the one found first, held or found again by its own path.
  EXPECT_EQ(&every.get("lib"), &held);
  EXPECT_EQ(idOfFd(every.get("lib").dirFd()), usrLib);
  base::Fd reopened(none.reopen(located));
  EXPECT_EQ(idOfFd(reopened.get()), usrLib);
  EXPECT_EQ(idOfFd(last.get("lib").dirFd()), usrLib);
  EXPECT_EQ(none.pathOf(located, "x"), "usr/lib/x");
  // A fresh table sees the new link.
  Folders fresh(*fs, Hold::kLast, Again::kFresh);
  (void)fresh.get("lib");
  (void)fresh.get("etc");
  EXPECT_EQ(idOfFd(fresh.get("lib").dirFd()), idOf(t.sub("root/opt")));
}

// The folder itself is moved away and another made in its place.
TEST_F(FoldersTest, AFolderReplacedUnderUsIsNoLongerReached) {
  Folders none(*fs, Hold::kNone);
  Folders last(*fs, Hold::kLast);
  Folders fresh(*fs, Hold::kLast, Again::kFresh);
  const Folder& located = none.get("lib/real");
  ASSERT_EQ(located.err, 0);
  ASSERT_EQ(last.get("lib/real").err, 0);
  ASSERT_EQ(fresh.get("lib/real").err, 0);
  (void)last.get("etc");
  (void)fresh.get("etc");
  ASSERT_EQ(::rename(t.sub("root/usr/lib/real").c_str(), t.sub("root/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(t.sub("root/usr/lib/real").c_str(), 0755), 0);

  errno = 0;
  EXPECT_EQ(none.reopen(located), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(last.get("lib/real").err, ENOENT);
  const Folder& now = fresh.get("lib/real");
  ASSERT_EQ(now.err, 0);
  EXPECT_EQ(idOfFd(now.dirFd()), idOf(t.sub("root/usr/lib/real")));
}

// A folder the caller made where one was missing takes the missing one's entry.
TEST_F(FoldersTest, AFolderPutInReplacesTheMissingOne) {
  Folders folders(*fs, Hold::kEvery);
  const Folder& missing = folders.get("lib/made");
  ASSERT_EQ(missing.err, ENOENT);
  ASSERT_EQ(::mkdir(t.sub("root/usr/lib/made").c_str(), 0755), 0);
  const Folder& made = folders.put("lib/made", base::Fd(fs->openRaw("lib/made", O_PATH | O_DIRECTORY)));
  EXPECT_EQ(&made, &missing);
  EXPECT_EQ(made.err, 0);
  EXPECT_EQ(&folders.get("lib/made"), &made);
  EXPECT_EQ(idOfFd(made.dirFd()), idOf(t.sub("root/usr/lib/made")));
  // Reached through lib: its own path, from the kernel.
  EXPECT_EQ(folders.plainPath(made), "usr/lib/made");
}

}  // namespace

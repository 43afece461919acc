/*
 * Pins down how temporary names are drawn, how temporary folders and files come into being, and
 * when they go away again. The name search runs against a scripted creation step, so collisions
 * need no disk; the other tests that create something work in a scratch folder and look at the
 * names, modes and contents left there. Inner blocks carry meaning: each ends so that a destructor
 * runs, and the check after it shows what remained.
 */
#include "base/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "support/files.h"
#include "support/guards.h"

namespace {

// What the creation step answers, one errno a call (0: made), and what the
// search then gives: the calls made and the error, if any.
struct UniqueCase {
  const char* what;
  std::vector<int> answers;  // the last one repeats
  size_t calls;
  const char* error;  // nullptr: a name is returned
  bool sameNameTwice = false;
};

TEST(TempfileTest, CreateUniqueDrawsAgainOnlyForExistingNames) {
  const UniqueCase cases[] = {
      {"made at once", {0}, 1, nullptr},
      {"two taken names, then made", {EEXIST, EEXIST, 0}, 3, nullptr},
      {"interrupted: the same name again", {EINTR, 0}, 2, nullptr, true},
      {"another error ends the search", {EEXIST, EACCES}, 2, "EACCES"},
      {"every name taken", {EEXIST}, static_cast<size_t>(base::kTempAttempts), "EEXIST exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> tried;
    auto got = base::createUnique(
        "/d/pre-",
        [&](const std::string& name) {
          tried.push_back(name);
          // Call n takes answer n and later calls stay on the last: with {EEXIST, EEXIST, 0} the
          // third call sees size 3, index 2, and gets 0. The name is pushed first, so the size is
          // at least 1 and the index can't wrap below zero.
          return c.answers[std::min(tried.size(), c.answers.size()) - 1];
        },
        [&](const std::string& name, int err, bool exhausted) {
          // The error must be worded for the name tried last, not for an earlier one.
          EXPECT_EQ(name, tried.back());
          return base::Error(std::string(err == EEXIST ? "EEXIST" : err == EACCES ? "EACCES" : "other") +
                             (exhausted ? " exhausted" : ""));
        });
    EXPECT_EQ(tried.size(), c.calls);
    for (const auto& n : tried) {
      ASSERT_EQ(n.rfind("/d/pre-", 0), 0u) << n;
      EXPECT_GT(n.size(), std::string("/d/pre-").size());
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, tried.back());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    if (c.sameNameTwice) {
      // EINTR says nothing about the name being taken, so the retry keeps it instead of drawing a
      // new one.
      EXPECT_EQ(tried[0], tried[1]);
    }
  }
}

TEST(TempfileTest, StemIsCleanedLikeTheWholeName) {
  // The stem is the cleaned folder with the prefix attached: "a/./b/" and "x." give "a/b/x.". With
  // an empty prefix "a/" keeps its slash, or the name would land beside the folder instead of in
  // it.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"", "p-"}, "p-"},     {{".", "p-"}, "p-"},         {{"/", "p-"}, "/p-"},
      {{"a/", ""}, "a/"},     {{"a/./b/", "x."}, "a/b/x."}, {{"../a", "p"}, "../a/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::tempStem(in.first, in.second), want) << in.first;
}

TEST(TempfileTest, TempDirIsPrivateAndGoesWithItsTree) {
  testsupport::TempDir t;
  std::string path;
  {
    auto d = base::TempDir::create(t.path(), "unpack-");
    ASSERT_TRUE(d.ok()) << d.error().message();
    path = d->path();
    EXPECT_EQ(path.rfind(t.path() + "/unpack-", 0), 0u);
    EXPECT_EQ(testsupport::modeOf(path) & 07777, 0700u);
    // A folder its owner may enter but not list, as a package may give.
    testsupport::writeFile(path + "/locked/inner/f", "x");
    // Mode 0311 denies an ordinary owner the listing, so a removal that just walks the tree would
    // stop here; the folder must disappear all the same.
    ASSERT_EQ(::chmod((path + "/locked").c_str(), 0311), 0);
    // Ownership passes to moved, and both objects end with this block; the folder has to go
    // exactly once.
    base::TempDir moved(std::move(*d));
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(testsupport::exists(path));

  auto missing = base::TempDir::create(t.sub("none"), "unpack-");
  ASSERT_FALSE(missing.ok());
  const std::string m = missing.error().message();
  // The drawn part of the name is unknown here, so the message is checked from both ends.
  EXPECT_EQ(m.rfind("mkdir " + t.sub("none") + "/unpack-", 0), 0u) << m;
  EXPECT_TRUE(m.ends_with(": no such file or directory")) << m;
}

TEST(TempfileTest, TempFileIsRemovedUnlessCommitted) {
  testsupport::TempDir t;
  // Fixes the mode arithmetic below: 0666 without the bits of 022 is 0644, whatever mask the
  // runner has.
  testsupport::UmaskGuard mask(022);
  testsupport::writeFile(t.sub("dst"), "old");

  std::string name;
  {
    auto f = base::TempFile::create(t.sub(".dst."), 0666);
    ASSERT_TRUE(f.ok()) << f.error().message();
    name = f->path();
    EXPECT_EQ(name.rfind(t.sub(".dst."), 0), 0u);
    EXPECT_EQ(testsupport::modeOf(name) & 07777, 0644u);
    ASSERT_EQ(::write(f->fd(), "new", 3), 3);
  }
  // The block ended without a commit, so the temporary is gone and the old target was left alone.
  EXPECT_FALSE(testsupport::exists(name));
  EXPECT_EQ(testsupport::readFile(t.sub("dst")), "old");

  auto f = base::TempFile::create(t.sub(".dst."), 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  name = f->path();
  ASSERT_EQ(::write(f->fd(), "new", 3), 3);
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->commit(t.sub("dst")).ok());
  EXPECT_EQ(testsupport::readFile(t.sub("dst")), "new");
  EXPECT_EQ(testsupport::modeOf(t.sub("dst")) & 07777, 0600u);
  // The commit renamed the temporary onto the target, so no second name is left.
  EXPECT_EQ(testsupport::listDir(t.path()), std::vector<std::string>{"dst"});
}

TEST(TempfileTest, TempFileFailuresNameTheTemporary) {
  testsupport::TempDir t;
  {
    auto f = base::TempFile::create(t.sub(".x."), 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    const std::string name = f->path();
    // The folder "no" does not exist, so the rename fails. A failed commit keeps the temporary
    // until its object ends: it is present inside the block and gone after it.
    auto st = f->commit(t.sub("no/dst"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "rename " + name + " " + t.sub("no/dst") + ": no such file or directory");
    EXPECT_TRUE(testsupport::exists(name));
  }
  EXPECT_TRUE(testsupport::listDir(t.path()).empty());

  // A folder that isn't there ends the search at the first open, so the system's reason must
  // appear and not the callback's "unused".
  auto f = base::TempFile::create(t.sub("no/.x."), 0600, [](const std::string&) { return base::Error("unused"); });
  ASSERT_FALSE(f.ok());
  const std::string m = f.error().message();
  EXPECT_EQ(m.rfind("open " + t.sub("no/.x."), 0), 0u) << m;
  EXPECT_TRUE(m.ends_with(": no such file or directory")) << m;
}

// The record writer's form: a name the caller made unique, in a folder
// held open, messages naming the folder's path.
TEST(TempfileTest, TempFileInAFolderDescriptor) {
  testsupport::TempDir t;
  // An O_PATH descriptor can anchor relative names but can't be read, so createAt has to manage
  // with that much.
  base::Fd dir(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  testsupport::writeFile(t.sub("taken"), "");
  auto taken = base::TempFile::createAt(dir.get(), "taken", "/shown/taken", 0600);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "open /shown/taken: file exists");
  // The link points at an existing file; creation must treat the link itself as a taken name and
  // not open what lies behind it.
  ASSERT_EQ(::symlink("taken", t.sub("link").c_str()), 0);
  auto link = base::TempFile::createAt(dir.get(), "link", "/shown/link", 0600);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "open /shown/link: file exists");
  ::unlink(t.sub("taken").c_str());
  ::unlink(t.sub("link").c_str());

  {
    auto f = base::TempFile::createAt(dir.get(), ".tmp1", "/shown/.tmp1", 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->path(), "/shown/.tmp1");
    EXPECT_TRUE(testsupport::exists(t.sub(".tmp1")));
    // The first argument is looked up in the held folder, the second appears in messages.
    auto st = f->commit("no/record", "/shown/no/record");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "rename /shown/.tmp1 /shown/no/record: no such file or directory");
  }
  EXPECT_TRUE(testsupport::listDir(t.path()).empty());

  auto f = base::TempFile::createAt(dir.get(), ".tmp2", "/shown/.tmp2", 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(::write(f->fd(), "rec", 3), 3);
  ASSERT_TRUE(f->commit("record", "/shown/record").ok());
  EXPECT_EQ(testsupport::readFile(t.sub("record")), "rec");
  EXPECT_EQ(testsupport::listDir(t.path()), std::vector<std::string>{"record"});
}

}  // namespace

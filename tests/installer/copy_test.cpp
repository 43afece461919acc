// copyFile on its own: a copy that fails half-way leaves the old file whole.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/installer/installer.h"
#include "support/files.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Runs copyFile in a child process under a file-size limit and returns its
// error message ("" on success).
std::string copyUnderSizeLimit(const std::string& src, const std::string& dst, rlim_t limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto st = pkg::installer::copyFile(src, dst);
    std::string msg = st ? "" : st.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return msg;
}

TEST(CopyFileTest, FailedCopyLeavesTheOldFileAndNoTemporary) {
  testsupport::TempDir t;
  std::string src = t.sub("pkg/big");
  writeFile(src, std::string(300000, 'n'), 0755);
  std::string dst = t.sub("root/big");
  writeFile(dst, "old contents", 0644);

  std::string msg = copyUnderSizeLimit(src, dst, 100000);
  EXPECT_THAT(msg, ::testing::MatchesRegex("write " + t.sub("root") + "/\\.pkg-[0-9]+: file too large"));
  EXPECT_EQ(readFile(dst), "old contents");
  EXPECT_EQ(testsupport::modeOf(dst), S_IFREG | 0644);
  EXPECT_THAT(testsupport::listDir(t.sub("root")), ::testing::ElementsAre("big"));

  EXPECT_EQ(copyUnderSizeLimit(src, dst, RLIM_INFINITY), "");
  EXPECT_EQ(readFile(dst), std::string(300000, 'n'));
  EXPECT_EQ(testsupport::modeOf(dst), S_IFREG | 0755);
}

TEST(CopyFileTest, LinkLoopAtTheDestinationFails) {
  testsupport::TempDir t;
  writeFile(t.sub("src"), "x");
  ASSERT_EQ(::symlink("loop-b", t.sub("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", t.sub("loop-b").c_str()), 0);
  auto st = pkg::installer::copyFile(t.sub("src"), t.sub("loop-a"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + t.sub("loop-a") + ": too many levels of symbolic links");
  EXPECT_THAT(testsupport::listDir(t.path()), ::testing::ElementsAre("loop-a", "loop-b", "src"));
}

}  // namespace

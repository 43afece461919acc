#include "base/fdio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/interrupt.h"
#include "support/files.h"

namespace {

using testsupport::TempDir;

// A read blocked on an empty pipe, inside a Guard, when SIGTERM reaches
// the reading thread; a byte follows later, so a read that wrongly goes
// on waiting ends too. Runs in a child; its exit status tells what
// readSome returned.
int blockedReadInterrupted(bool stopOnSignal) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    base::interrupt::install();
    base::interrupt::Guard guard;
    int p[2];
    if (::pipe(p) != 0) ::_exit(10);
    pthread_t reader = ::pthread_self();
    std::thread poke([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::pthread_kill(reader, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)!::write(p[1], "x", 1);
    });
    char b = 0;
    auto k = base::readSome(p[0], &b, 1, "the pipe", stopOnSignal);
    poke.join();
    if (k.ok()) ::_exit(*k == 1 && b == 'x' ? 0 : 11);
    ::_exit(k.error().message() == "interrupted by signal: terminated" ? 1 : 12);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 100 + WTERMSIG(ws);
}

TEST(FdioTest, ASignalIsRetriedUnlessTheReadMayStopForIt) {
  EXPECT_EQ(blockedReadInterrupted(/*stopOnSignal=*/false), 0);
  EXPECT_EQ(blockedReadInterrupted(/*stopOnSignal=*/true), 1);
}

TEST(FdioTest, ReadsAndErrorsNameTheFile) {
  TempDir t;
  testsupport::writeFile(t.sub("f"), "abcdef");
  auto fd = base::openRead(t.sub("f"));
  ASSERT_TRUE(fd.ok());
  char buf[8] = {};
  auto at = base::preadSome(fd->get(), buf, sizeof buf, 2, "f");
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(std::string(buf, *at), "cdef");
  auto past = base::preadSome(fd->get(), buf, sizeof buf, 6, "f");
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(*past, 0u);
  // pread left the position where it was.
  auto k = base::readSome(fd->get(), buf, 3, "f");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(std::string(buf, *k), "abc");

  auto dir = base::openFile(t.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  auto bad = base::readSome(dir->get(), buf, 1, "DIR");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read DIR: is a directory");
  auto badAt = base::preadSome(dir->get(), buf, 1, 0, "DIR");
  ASSERT_FALSE(badAt.ok());
  EXPECT_EQ(badAt.error().message(), "read DIR: is a directory");
}

TEST(FdioTest, LittleEndianLoads) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  EXPECT_EQ(base::le16(b), 0x0201u);
  EXPECT_EQ(base::le32(b + 4), 0xF8070605u);  // the top byte stays unsigned
  EXPECT_EQ(base::le64(b), 0xF807060504030201ull);
}

}  // namespace

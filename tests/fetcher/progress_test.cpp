// The progress display, seen through a pseudo-terminal on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "fetcher_testing.h"
#include "pkg/fetcher/fetcher.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpResponse;

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ProgressTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::HttpServer server;
  std::string body = std::string(64 * 1024, 'p');

  void SetUp() override {
    // About two seconds in all, with the length announced.
    HttpResponse slow;
    slow.body = body;
    slow.chunkBytes = 8 * 1024;
    slow.chunkDelay = std::chrono::milliseconds(250);
    server.serve("/slow.tar.gz", slow);
  }

  base::Result<std::string> download() {
    return pkg::fetcher::NewFetcher(tmp.sub("cache")).Download(server.url("/slow.tar.gz"), fetchertest::sha256(body));
  }
};

TEST_F(ProgressTest, ShownOnATerminalAndErasedAtTheEnd) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  {
    testsupport::FdSwap swap(STDERR_FILENO, slave);
    auto r = download();
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown = drain(master);
  ::close(master);
  EXPECT_EQ(shown.rfind("\rDownloading: ", 0), 0u) << shown;
  EXPECT_NE(shown.find(" of 64.0 KiB ("), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s\033[K"), std::string::npos) << shown;
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
}

TEST_F(ProgressTest, NothingWhenStandardErrorIsNotATerminal) {
  std::string log = tmp.sub("stderr.txt");
  int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    testsupport::FdSwap swap(STDERR_FILENO, fd);
    auto r = download();
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  ::close(fd);
  EXPECT_EQ(testsupport::readFile(log), "");
}

}  // namespace

// Writing data with holes: the bytes read back as the data with zeros in
// the holes, the holes take no blocks, and a failure says whose it was.
#include "pkg/unpack/holes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/files.h"

namespace {

// Data pieces and holes in order, as a sparse entry gives them.
class Pieces : public base::Reader, public pkg::unpack::HoleSource {
 public:
  // Each step: a hole of that many bytes (data empty) or the data.
  struct Step {
    int64_t hole;
    std::string data;
  };
  explicit Pieces(std::vector<Step> steps, bool failAtEnd = false) : steps_(std::move(steps)), fail_(failAtEnd) {}

  int64_t holeAhead() override { return at_ < steps_.size() ? steps_[at_].hole : 0; }
  void skipHole(int64_t n) override {
    ASSERT_EQ(n, steps_[at_].hole);
    ++at_;
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    if (at_ == steps_.size()) {
      if (fail_) return base::Error("tar: unexpected EOF");
      return size_t{0};
    }
    Step& s = steps_[at_];
    size_t k = std::min(n, s.data.size());
    s.data.copy(buf, k);
    s.data.erase(0, k);
    if (s.data.empty()) ++at_;
    return k;
  }

 private:
  std::vector<Step> steps_;
  size_t at_ = 0;
  bool fail_;
};

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(WriteWithHoles, HolesReadAsZerosAndTakeNoSpace) {
  struct Case {
    const char* what;
    std::vector<Pieces::Step> steps;
    std::string want;  // with '.' for each zero of a hole (holes here are whole MiBs)
  } cases[] = {
      {"data only", {{0, "abc"}}, "abc"},
      {"hole in the middle", {{0, "ab"}, {8 * kMiB, ""}, {0, "cd"}}, "ab" + std::string(8 * kMiB, '.') + "cd"},
      {"hole first", {{8 * kMiB, ""}, {0, "x"}}, std::string(8 * kMiB, '.') + "x"},
      // Only ftruncate gives the file its length here.
      {"hole last", {{0, "x"}, {8 * kMiB, ""}}, "x" + std::string(8 * kMiB, '.')},
      {"only a hole", {{8 * kMiB, ""}}, std::string(8 * kMiB, '.')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir t;
    const std::string path = t.sub("f");
    auto fd = base::openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.ok());
    Pieces src(c.steps);
    char buf[2];  // smaller than the data: reads come in pieces
    pkg::unpack::HoleWrite how;
    auto st = pkg::unpack::writeWithHoles(fd->get(), path, src, &src, buf, sizeof buf, &how);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(how.dataFailed);
    EXPECT_FALSE(how.stopped);
    std::string want = c.want;
    for (char& ch : want)
      if (ch == '.') ch = '\0';
    const std::string got = testsupport::readFile(path);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes differ";  // not printed: megabytes of zeros
    struct stat s;
    ASSERT_EQ(::fstat(fd->get(), &s), 0);
    EXPECT_LT(s.st_blocks * 512, kMiB) << "the hole was written";
  }
}

TEST(WriteWithHoles, AFailureSaysWhetherTheDataOrTheFileFailed) {
  testsupport::TempDir t;
  const std::string path = t.sub("f");
  {
    auto fd = base::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.ok());
    Pieces src({{0, "abc"}}, /*failAtEnd=*/true);
    char buf[16];
    pkg::unpack::HoleWrite how;
    auto st = pkg::unpack::writeWithHoles(fd->get(), path, src, &src, buf, sizeof buf, &how);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "tar: unexpected EOF");
    EXPECT_TRUE(how.dataFailed);
  }
  {
    // Opened for reading only: the write is the side that fails.
    auto fd = base::openFile(path, O_RDONLY);
    ASSERT_TRUE(fd.ok());
    Pieces src({{0, "abc"}});
    char buf[16];
    pkg::unpack::HoleWrite how;
    auto st = pkg::unpack::writeWithHoles(fd->get(), "FILE", src, &src, buf, sizeof buf, &how);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "write FILE: bad file descriptor");
    EXPECT_FALSE(how.dataFailed);
  }
}

TEST(WriteWithHoles, StopEndsTheWriteEarly) {
  testsupport::TempDir t;
  const std::string path = t.sub("f");
  auto fd = base::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.ok());
  Pieces src({{0, "abcdef"}});
  char buf[2];
  size_t seen = 0;
  pkg::unpack::HoleWrite how;
  auto st = pkg::unpack::writeWithHoles(fd->get(), path, src, &src, buf, sizeof buf, &how, [&](size_t k) {
    seen += k;
    return seen >= 4;
  });
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(how.stopped);
  EXPECT_EQ(testsupport::readFile(path), "abcd");
}

}  // namespace

/*
 * Checks base::copyBytes between two files, between a file and a pipe in both directions, and when
 * one side cannot be used. Each test makes its files in its own temporary directory and passes
 * copyBytes the name to use in errors beside each descriptor. Content is compared in full, so
 * lost, doubled or reordered blocks show up.
 */
#include "base/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/files.h"

namespace {

// The i / 251 term shifts the letters every 251 bytes, so the text does not simply repeat every 26
// and a misplaced block is noticed. At i = 251 the sum is 1757 + 1 = 1758, which leaves 16 modulo
// 26, giving 'q' where the plain sequence would give 'p'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A failed open is recorded as a test failure but does not stop the test: the caller gets an empty
// Fd.
base::Fd openOrDie(const std::string& path, int flags) {
  auto fd = base::openFile(path, flags, 0644);
  EXPECT_TRUE(fd.ok()) << fd.error().message();
  return fd ? std::move(*fd) : base::Fd();
}

// Files on both sides: from the source's offset onto the destination's.
TEST(CopyTest, CopiesFromBothOffsetsToTheSourcesEnd) {
  testsupport::TempDir t;
  const std::string data = pattern(300 * 1024 + 5);
  testsupport::writeFile(t.sub("src"), data);
  testsupport::writeFile(t.sub("dst"), "ab");
  base::Fd in = openOrDie(t.sub("src"), O_RDONLY);
  base::Fd out = openOrDie(t.sub("dst"), O_WRONLY);
  ASSERT_EQ(::lseek(in.get(), 3, SEEK_SET), 3);
  // Offset 2 is the end of "ab", which survives because the destination was opened without
  // O_TRUNC.
  ASSERT_EQ(::lseek(out.get(), 2, SEEK_SET), 2);
  auto st = base::copyBytes(in.get(), t.sub("src"), out.get(), t.sub("dst"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The copy must also leave the source's own offset at its end, 307205, although it started at 3.
  EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), static_cast<off_t>(data.size()));
  EXPECT_EQ(testsupport::readFile(t.sub("dst")), "ab" + data.substr(3));
}

// copy_file_range takes no pipe: the read/write loop carries the copy,
// through more than one buffer, either way round.
TEST(CopyTest, PipesFallBackToReadAndWrite) {
  testsupport::TempDir t;
  const std::string data = pattern(300 * 1024);
  for (bool pipeIsSource : {true, false}) {
    SCOPED_TRACE(pipeIsSource ? "pipe to file" : "file to pipe");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::Fd r(p[0]), w(p[1]);
    // The pipe must hold all 307200 bytes at once: one thread fills it and only then empties it,
    // so a smaller pipe would block the write forever.
    ASSERT_GE(::fcntl(w.get(), F_SETPIPE_SZ, 1 << 20), static_cast<int>(data.size()));
    std::string got;
    if (pipeIsSource) {
      ASSERT_TRUE(base::writeAll(w.get(), data, "pipe").ok());
      // With the last write end closed, the copy sees end of file after the data instead of
      // waiting for more.
      w.reset();
      base::Fd out = openOrDie(t.sub("from-pipe"), O_WRONLY | O_CREAT | O_TRUNC);
      auto st = base::copyBytes(r.get(), "pipe", out.get(), t.sub("from-pipe"));
      ASSERT_TRUE(st.ok()) << st.error().message();
      got = testsupport::readFile(t.sub("from-pipe"));
    } else {
      testsupport::writeFile(t.sub("to-pipe"), data);
      base::Fd in = openOrDie(t.sub("to-pipe"), O_RDONLY);
      auto st = base::copyBytes(in.get(), t.sub("to-pipe"), w.get(), "pipe");
      ASSERT_TRUE(st.ok()) << st.error().message();
      // Closed for the same reason, as readAll reads until end of file.
      w.reset();
      base::FdReader reader(r.get(), "pipe");
      ASSERT_TRUE(base::readAll(reader, got).ok());
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(CopyTest, AnErrorNamesTheSideThatFailed) {
  testsupport::TempDir t;
  testsupport::writeFile(t.sub("src"), "data");
  testsupport::writeFile(t.sub("dst"), "");
  struct Case {
    const char* what;
    int srcFlags, dstFlags;
    std::string want;
  } cases[] = {
      {"source not open for reading", O_WRONLY, O_WRONLY, "read " + t.sub("src") + ": bad file descriptor"},
      {"destination not open for writing", O_RDONLY, O_RDONLY, "write " + t.sub("dst") + ": bad file descriptor"},
  };
  // Each case opens one side in the wrong mode, so the kernel answers EBADF. That code alone does
  // not tell which descriptor was at fault, hence the check of the whole message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Fd in = openOrDie(t.sub("src"), c.srcFlags);
    base::Fd out = openOrDie(t.sub("dst"), c.dstFlags);
    auto st = base::copyBytes(in.get(), t.sub("src"), out.get(), t.sub("dst"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace

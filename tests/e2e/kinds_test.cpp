// Every archive kind and compression layer unpacked by the program itself,
// not by the library in this test: a build of pkg that lacks one of the
// libraries it links (a static one, say) fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/compress.h"
#include "support/files.h"
#include "support/run.h"

namespace {

using testsupport::readFile;
using testsupport::runProgram;
using testsupport::writeFile;

std::string sha256Of(const std::string& path) { return runProgram("/usr/bin/sha256sum", {path}).out.substr(0, 64); }

// path -> SHA-256 of every regular file under dir, sorted by path.
std::vector<std::string> filesUnder(const std::string& dir) {
  auto r = runProgram("/bin/sh", {"-c", "cd \"$0\" && find . -type f | LC_ALL=C sort | xargs -r sha256sum", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  return lines;
}

class KindsE2E : public testing::Test {
 protected:
  // Unpacks the archive as the source "NAME-1.0" + ending, from a cache
  // that already holds it (no server), and returns what the build printed.
  testsupport::RunResult unpack(const std::string& name, const std::string& ending, const std::string& archive) {
    const std::string file = name + "-1.0" + ending;
    writeFile(t.sub("work/cache/" + file), readFile(archive));
    writeFile(t.sub(name + ".toml"), "name = \"" + name + "\"\nversion = \"1.0\"\n[source]\nurl = \"http://127.0.0.1:9/" +
                                         file + "\"\nsha256 = \"" + sha256Of(archive) +
                                         "\"\n[build]\ncommands = [\"true\"]\n[package]\ncommands = []\n");
    testsupport::RunOptions o;
    o.setEnv = {{"TMPDIR", t.path()}};
    return testsupport::runPkg({"build", "-w", t.sub("work"), t.sub(name + ".toml")}, o);
  }
  std::string sources(const std::string& name) { return t.sub("work/sources/" + name + "-1.0"); }

  testsupport::TempDir t;
};

TEST_F(KindsE2E, EveryLayerAndZipMethodGivesTheSameTree) {
  // Text that compresses and bytes that do not, in a nested folder.
  std::string text, noise;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the greeting\n";
  for (unsigned x = 1, i = 0; i < 150000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  writeFile(t.sub("tree/hello/greeting.txt"), text);
  writeFile(t.sub("tree/hello/data/noise.bin"), noise);
  const auto expected = filesUnder(t.sub("tree"));
  ASSERT_EQ(expected.size(), 2u);

  auto tar = runProgram("/bin/tar", {"-cf", t.sub("plain.tar"), "-C", t.sub("tree"), "hello"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  const std::string tarBytes = readFile(t.sub("plain.tar"));
  struct Layer {
    const char* ending;
    std::string bytes;
  } layers[] = {
      {".tar", tarBytes},
      {".tar.gz", testsupport::gzipOf(tarBytes)},
      {".tar.bz2", testsupport::bzip2Of(tarBytes)},
      {".tar.xz", testsupport::xzOf(tarBytes)},
      {".tar.zst", testsupport::zstdOf(tarBytes)},
      {".tar.lz4", testsupport::lz4FrameOf(tarBytes)},
      {".tar.br", testsupport::brotliOf(tarBytes)},
      {".tar.sz", testsupport::snappyFrameOf(tarBytes)},
  };
  int n = 0;
  for (const auto& l : layers) {
    SCOPED_TRACE(l.ending);
    const std::string name = "t" + std::to_string(++n);
    writeFile(t.sub(name + l.ending), l.bytes);
    auto r = unpack(name, l.ending, t.sub(name + l.ending));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(filesUnder(sources(name)), expected);
  }

  // Info-ZIP's methods: stored, deflated, bzip2.
  for (const char* method : {"store", "deflate", "bzip2"}) {
    SCOPED_TRACE(method);
    const std::string name = std::string("z") + method;
    auto zip = runProgram("/bin/sh", {"-c", "cd \"$0\" && zip -q -r -Z \"$1\" \"$2\" hello", t.sub("tree"), method,
                                      t.sub(name + ".zip")});
    ASSERT_EQ(zip.status, 0) << zip.err;
    auto r = unpack(name, ".zip", t.sub(name + ".zip"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(filesUnder(sources(name)), expected);
  }
}

// RAR samples, which nothing here can write, set beside what bsdtar makes
// of them.
TEST_F(KindsE2E, RarArchivesGiveWhatBsdtarGives) {
  const std::string rar = testsupport::testdataDir() + "/rar";
  if (!testsupport::exists(rar)) GTEST_SKIP() << "no RAR samples in " << rar;
  int n = 0;
  for (const char* sample : {"rar4/test_read_format_rar_compress_normal.rar", "rar5/test_read_format_rar5_win32.rar",
                             "rar5/rar5-solid.rar"}) {
    SCOPED_TRACE(sample);
    const std::string name = "r" + std::to_string(++n);
    auto r = unpack(name, ".rar", rar + "/" + sample);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string peer = t.sub("peer-" + name);
    auto b = runProgram("/bin/sh", {"-c", "mkdir -p \"$1\" && bsdtar -xf \"$0\" -C \"$1\"", rar + "/" + sample, peer});
    ASSERT_EQ(b.status, 0) << b.err;
    auto got = filesUnder(sources(name));
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, filesUnder(peer));
  }
}

}  // namespace

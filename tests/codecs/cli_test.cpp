// Compressed source archives through `pkg build`, as a user meets them:
// files of several frames, streams or blocks, made by the real tools and
// served from loopback. The recipe's one command checksums both files of
// the tree, so a file lost on the way shows in its output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace codecstest {
namespace {

using testsupport::runProgram;

// The tree pkg-1.0/{a.txt,b.txt} as one tar stream cut in two at an entry
// boundary: the first part holds the directory and a.txt and no end blocks,
// the second b.txt and the end blocks. Either part alone is a valid tar
// that ends early.
struct SplitTar {
  std::string first, second;
};

class BuildFromArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(t.sub("tree/pkg-1.0/a.txt"), std::string(300, 'a'));
    testsupport::writeFile(t.sub("tree/pkg-1.0/b.txt"), sample(600000, 90));
    testsupport::writeFile(t.sub("tmp/.keep"), "");
  }

  std::string tarOf(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-c", "-f", t.sub("part.tar"), "-C", t.sub("tree")};
    a.insert(a.end(), args.begin(), args.end());
    auto r = runProgram("/bin/tar", a);
    EXPECT_EQ(r.status, 0) << r.err;
    return testsupport::readFile(t.sub("part.tar"));
  }

  SplitTar splitTar() {
    SplitTar s;
    // Directory header, a.txt's header and its one data block.
    s.first = tarOf({"--no-recursion", "pkg-1.0", "pkg-1.0/a.txt"}).substr(0, 3 * 512);
    s.second = tarOf({"pkg-1.0/b.txt"});
    return s;
  }

  // Runs a tool over data, failing the test when it cannot.
  static std::string tool(const std::string& program, const std::vector<std::string>& args,
                          const std::string& data) {
    auto out = runTool(program, args, data);
    EXPECT_TRUE(out.has_value()) << program << " failed or is missing";
    return out.value_or("");
  }

  // Serves the archive under its name and builds a recipe over it.
  testsupport::RunResult build(const std::string& name, const std::string& archive) {
    testsupport::writeFile(t.sub(name), archive);
    server.serve("/" + name, archive);
    const std::string sha = runProgram("/usr/bin/sha256sum", {t.sub(name)}).out.substr(0, 64);
    testsupport::writeFile(t.sub("recipe.toml"),
                           "name = \"pkg\"\nversion = \"1.0\"\n[source]\nurl = \"" + server.url("/" + name) +
                               "\"\nsha256 = \"" + sha +
                               "\"\n[build]\ncommands = [\"/usr/bin/sha256sum a.txt b.txt\"]\n"
                               "[package]\ncommands = []\n");
    testsupport::RunOptions o;
    o.setEnv = {{"TMPDIR", t.sub("tmp")}};
    o.umask = 022;
    return testsupport::runPkg({"build", t.sub("recipe.toml"), "-w", t.sub("work-" + name)}, o);
  }

  std::string builtOut() {
    testsupport::RunOptions o;
    o.cwd = t.sub("tree/pkg-1.0");
    auto sums = runProgram("/usr/bin/sha256sum", {"a.txt", "b.txt"}, o);
    return "Building package pkg-1.0...\n" + sums.out + "Package pkg-1.0 built successfully\n";
  }

  static std::string failedOut(const std::string& cause) {
    return "Building package pkg-1.0...\nfailed to build package: failed to download and extract source: " + cause +
           "\n";
  }

  testsupport::TempDir t;
  testsupport::HttpServer server;
};

std::string skippableFrame(const std::string& payload) {
  std::string f = {'\x5a', '\x2a', '\x4d', '\x18'};
  for (int i = 0; i < 4; i++) f += char(payload.size() >> (8 * i));
  return f + payload;
}

TEST_F(BuildFromArchive, Lz4FramesFollowOneAnother) {
  const SplitTar s = splitTar();
  auto lz4 = [&](const std::string& d) { return tool("/usr/bin/lz4", {"-c", "-q"}, d); };
  auto legacy = [&](const std::string& d) { return tool("/usr/bin/lz4", {"-c", "-q", "-l"}, d); };
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"two-frames.tar.lz4", lz4(s.first) + lz4(s.second)},
      {"skippable-between.tar.lz4", lz4(s.first) + skippableFrame("note") + lz4(s.second) + skippableFrame("")},
      {"legacy-then-frame.tlz4", legacy(s.first) + lz4(s.second)},
      {"frame-then-legacy.tar.lz4", lz4(s.first) + legacy(s.second)},
  };
  for (const auto& k : cases) {
    auto r = build(k.name, k.archive);
    EXPECT_EQ(r.status, 0) << k.name << "\n" << r.err;
    EXPECT_EQ(r.out, builtOut()) << k.name;
  }
}

TEST_F(BuildFromArchive, Lz4BytesAfterAFrameThatBeginNoFrameFail) {
  const SplitTar s = splitTar();
  const std::string whole = tool("/usr/bin/lz4", {"-c", "-q"}, s.first + s.second);
  auto r = build("junk.tar.lz4", whole + "junk after the frame");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, failedOut("reading file in tar archive: lz4: invalid header"));
}

// Blocks of a file made by a threaded compressor are decoded on several
// threads; faults still surface in archive order with the messages of one.
TEST_F(BuildFromArchive, XzBlocksOnThreads) {
  const std::string tar = tarOf({"pkg-1.0"});
  const std::string xz = tool("/usr/bin/xz", {"-c", "-T4", "--block-size=65536"}, tar);
  const auto blocks = xzBlocks(xz);
  ASSERT_GE(blocks.size(), 9u);
  const XzBlock& middle = blocks[blocks.size() / 2];
  std::string damaged = xz;
  damaged[middle.headerAt + middle.headerSize + 1000] ^= 0x20;
  struct Case {
    const char* name;
    std::string archive;
    const char* cause;  // null: builds
  } cases[] = {
      {"blocks.tar.xz", xz, nullptr},
      {"damaged.tar.xz", damaged, "xz: data is corrupt"},
      {"cut.txz", xz.substr(0, middle.headerAt + 3000), "xz: unexpected EOF"},
      {"dictionary.tar.xz", xzWithDictProperty(xz, 29, middle.headerAt), "xz: dictionary is larger than 64 MiB"},
  };
  for (const auto& k : cases) {
    auto r = build(k.name, k.archive);
    if (k.cause == nullptr) {
      EXPECT_EQ(r.status, 0) << k.name << "\n" << r.err;
      EXPECT_EQ(r.out, builtOut()) << k.name;
    } else {
      EXPECT_EQ(r.status, 1) << k.name;
      // The faults lie inside b.txt's data: its write names them.
      const std::string file = t.sub(std::string("work-") + k.name + "/sources/pkg-1.0/pkg-1.0/b.txt");
      EXPECT_EQ(r.out, failedOut("reading file in tar archive: " + file + ": writing file: " + k.cause)) << k.name;
    }
  }
}

// A file of many streams, as pbzip2 writes it, decodes on several threads.
TEST_F(BuildFromArchive, Bzip2StreamsOnThreads) {
  if (access("/usr/bin/pbzip2", X_OK) != 0) GTEST_SKIP() << "pbzip2 not available";
  const std::string tar = tarOf({"pkg-1.0"});
  const std::string streams = tool("/usr/bin/pbzip2", {"-c", "-q", "-b1"}, tar);  // 100 kB each
  // The fourth stream's data: past the header and the first block's.
  size_t fourth = 0;
  for (int i = 0; i < 4; i++) fourth = streams.find("BZh9\x31\x41\x59\x26\x53\x59", fourth + 1);
  ASSERT_NE(fourth, std::string::npos);
  std::string damaged = streams;
  damaged[fourth + 2000] ^= 0x10;
  auto r = build("streams.tar.bz2", streams);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, builtOut());
  auto bad = build("damaged.tbz2", damaged);
  EXPECT_EQ(bad.status, 1);
  const std::string file = t.sub("work-damaged.tbz2/sources/pkg-1.0/pkg-1.0/b.txt");
  EXPECT_EQ(bad.out, failedOut("reading file in tar archive: " + file + ": writing file: bzip2: data is corrupt"));
}

}  // namespace
}  // namespace codecstest

// Archives made by the real tools (GNU tar in its formats and sparse
// versions, bsdtar, the compressors, Info-ZIP zip) unpack to the tree
// they were made from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unpack/fixture.h"

namespace unpacktest {
namespace {

class ToolsTest : public UnpackTest {
 protected:
  void SetUp() override {
    um_ = std::make_unique<UmaskGuard>(022);
    src_ = path("src");
    testsupport::writeFile(src_ + "/top.txt", "top\n", 0644);
    testsupport::writeFile(src_ + "/bin/tool", "#!/bin/sh\n", 04755);
    testsupport::writeFile(src_ + "/deep/er/still/file", std::string(70000, 'q'), 0600);
    testsupport::writeFile(src_ + "/deep/" + std::string(120, 'L') + "/" + std::string(110, 'M'), "long", 0640);
    ASSERT_EQ(::chmod((src_ + "/deep").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((src_ + "/empty").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../top.txt", (src_ + "/bin/link").c_str()), 0);
    ASSERT_EQ(::link((src_ + "/top.txt").c_str(), (src_ + "/hard").c_str()), 0);
  }

  // A file of 3 MiB with data at its start, middle and end, holes between.
  void addSparse() {
    std::string p = src_ + "/sparse.img";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 1 << 20), 6);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (3 << 20) - 4), 4);
    ::close(fd);
  }

  // Makes the archive with a shell command run in the source directory
  // (ARCHIVE stands for the archive path), unpacks it, compares the trees.
  void roundTrip(const std::string& name, const std::string& command) {
    SCOPED_TRACE(name);
    const std::string archive = path(name);
    std::string cmd = command;
    for (size_t at; (at = cmd.find("ARCHIVE")) != std::string::npos;) cmd.replace(at, 7, archive);
    ASSERT_EQ(sh("cd '" + src_ + "' && " + cmd), 0) << cmd;
    const std::string dest = path("out-" + name);
    ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(archive, dest)), "ok");
    EXPECT_EQ(describeTree(dest), describeTree(src_));
  }

  std::string src_;

 private:
  std::unique_ptr<UmaskGuard> um_;
};

TEST_F(ToolsTest, GnuTarFormats) {
  roundTrip("gnu.tar", "tar --format=gnu -cf ARCHIVE .");
  roundTrip("pax.tar", "tar --format=pax -cf ARCHIVE .");
  roundTrip("posix-names.tar", "tar --format=posix -cf ARCHIVE *");
}

TEST_F(ToolsTest, UstarFormat) {
  // ustar cannot hold the 230-byte name; drop it for this one.
  ASSERT_EQ(sh("rm -rf '" + src_ + "/deep/" + std::string(120, 'L') + "'"), 0);
  roundTrip("ustar.tar", "tar --format=ustar -cf ARCHIVE .");
  roundTrip("v7.tar", "tar --format=v7 -cf ARCHIVE .");
}

TEST_F(ToolsTest, SparseFilesInEveryLayout) {
  addSparse();
  roundTrip("sparse-gnu.tar", "tar --format=gnu --sparse -cf ARCHIVE .");
  roundTrip("sparse-0.0.tar", "tar --format=pax --sparse --sparse-version=0.0 -cf ARCHIVE .");
  roundTrip("sparse-0.1.tar", "tar --format=pax --sparse --sparse-version=0.1 -cf ARCHIVE .");
  roundTrip("sparse-1.0.tar", "tar --format=pax --sparse --sparse-version=1.0 -cf ARCHIVE .");
  // The archives really are sparse, and so are the unpacked files.
  struct stat st;
  ASSERT_EQ(::stat(path("sparse-1.0.tar").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
  for (const char* v : {"gnu", "0.0", "0.1", "1.0"}) {
    ASSERT_EQ(::stat(path(std::string("out-sparse-") + v + ".tar/sparse.img").c_str(), &st), 0) << v;
    EXPECT_EQ(st.st_size, 3 << 20) << v;
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << v;
  }
}

TEST_F(ToolsTest, Bsdtar) {
  roundTrip("bsd.tar", "bsdtar -cf ARCHIVE .");
  roundTrip("bsd-gnutar.tar", "bsdtar --format=gnutar -cf ARCHIVE .");
  roundTrip("bsd-pax.tar.gz", "bsdtar --format=pax -czf ARCHIVE .");
}

TEST_F(ToolsTest, EveryCompressedTarKind) {
  roundTrip("t.tar.gz", "tar -czf ARCHIVE .");
  roundTrip("t.tgz", "tar -cf - . | gzip -9 > ARCHIVE && gzip -c /dev/null >> ARCHIVE");  // two members
  roundTrip("t.tar.bz2", "tar -cjf ARCHIVE .");
  roundTrip("t.tar.xz", "tar -cJf ARCHIVE .");
  roundTrip("t.tar.zst", "tar --zstd -cf ARCHIVE .");
  roundTrip("t.pkg.tar.zst", "tar -cf - . | zstd -q -19 -o ARCHIVE");
  roundTrip("t.tar.lz4", "tar -cf - . | lz4 -q > ARCHIVE");
  roundTrip("t.tar.br", "tar -cf - . | brotli -c > ARCHIVE");
  // Debian's python3-snappy cannot write frames under Python 3.11: frame with libsnappy here.
  ASSERT_EQ(sh("cd '" + src_ + "' && tar -cf '" + path("plain.tar") + "' ."), 0);
  const std::string sz = put("t.tar.sz", snappyFrameOf(testsupport::readFile(path("plain.tar"))));
  ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(sz, path("out-sz"))), "ok");
  EXPECT_EQ(describeTree(path("out-sz")), describeTree(src_));
}

TEST_F(ToolsTest, InfoZip) {
  roundTrip("t.zip", "zip -qry ARCHIVE .");
  roundTrip("stored.zip", "zip -qry0 ARCHIVE .");
  roundTrip("bzip2.zip", "zip -qry -Z bzip2 ARCHIVE .");
}

}  // namespace
}  // namespace unpacktest

// Fetcher::Download, Extract and DownloadAndExtract against a loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fetcher_testing.h"
#include "pkg/fetcher/download.h"
#include "pkg/fetcher/fetcher.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/http_server.h"
#include "support/run.h"
#include "support/compress.h"

namespace {

using fetchertest::sha256;
using fetchertest::tempFiles;
using pkg::fetcher::NewFetcher;
using testsupport::HttpResponse;
using testsupport::HttpServer;

// The members depend on their order of declaration: cacheDir is built from tmp and digest from
// body. Nothing creates "work/cache" up front, so a test that expects an entry there relies on
// Download making both directory levels.
class DownloadTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  HttpServer server;
  std::string cacheDir = tmp.sub("work/cache");
  // 14 + 100000 = 100014 bytes.
  const std::string body = "archive bytes\n" + std::string(100000, 'z');
  const std::string digest = sha256(body);
};

TEST_F(DownloadTest, MissDownloadsIntoTheCacheWithMode0600) {
  server.serve("/pub/foo-1.2.tar.gz", body);
  auto path = [&] {
    // The umask is pinned for the duration of the call only, which makes the directory mode below
    // predictable: 0777 without 022 is 0755. The lambda's end restores it before the checks run.
    testsupport::UmaskGuard um(022);
    return NewFetcher(cacheDir).Download(server.url("/pub/foo-1.2.tar.gz"), digest);
  }();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, cacheDir + "/foo-1.2.tar.gz");
  EXPECT_EQ(testsupport::readFile(*path), body);
  EXPECT_EQ(testsupport::modeOf(*path) & 07777, 0600u);
  EXPECT_EQ(testsupport::modeOf(cacheDir) & 07777, 0755u);
  EXPECT_EQ(testsupport::listDir(cacheDir), std::vector<std::string>{"foo-1.2.tar.gz"});
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(DownloadTest, VerifiedEntryIsUsedWithoutAnyRequest) {
  std::string url = server.url("/pub/foo-1.2.tar.gz");
  // Mode 0640 differs from the 0600 of a fresh download, so finding it unchanged afterwards shows
  // that the entry was not replaced.
  testsupport::writeFile(cacheDir + "/foo-1.2.tar.gz", body, 0640);
  // The URL was taken while the server was still up. From here on a request could not succeed, so
  // the result has to come from the cache.
  server.stop();
  auto path = NewFetcher(cacheDir).Download(url, digest);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, cacheDir + "/foo-1.2.tar.gz");
  EXPECT_EQ(testsupport::modeOf(*path) & 07777, 0640u);
  EXPECT_EQ(testsupport::listDir(cacheDir), std::vector<std::string>{"foo-1.2.tar.gz"});
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DownloadTest, StaleEntryIsReplacedAndASecondMismatchKeepsIt) {
  std::string entry = cacheDir + "/foo.tar.gz";
  testsupport::writeFile(entry, "old contents", 0644);
  server.serve("/foo.tar.gz", body);
  auto fetcher = NewFetcher(cacheDir);

  auto path = fetcher.Download(server.url("/foo.tar.gz"), digest);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(testsupport::readFile(entry), body);
  // The old entry had mode 0644. Seeing 0600 means the new file took its place instead of being
  // written into it.
  EXPECT_EQ(testsupport::modeOf(entry) & 07777, 0600u);
  EXPECT_TRUE(tempFiles(cacheDir).empty());

  // The server now has different bytes than the ones expected.
  server.serve("/foo.tar.gz", std::string("changed upstream"));
  // This digest fits neither the cached body nor the bytes now served. The cache check therefore
  // fails first, a download follows, and that one fails its checksum.
  std::string wanted = sha256("what the recipe expects");
  auto again = fetcher.Download(server.url("/foo.tar.gz"), wanted);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "checksum mismatch: expected " + wanted + ", got " + sha256("changed upstream"));
  // An entry is replaced only after the new bytes match the expected digest, so a failed refresh
  // leaves the earlier contents in place.
  EXPECT_EQ(testsupport::readFile(entry), body);
  // The mismatching download is not kept.
  EXPECT_TRUE(tempFiles(cacheDir).empty());
}

TEST_F(DownloadTest, UpperCaseChecksumNeverMatches) {
  server.serve("/foo.tar.gz", body);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The second run shows that the first left nothing behind that counts as a hit: the request
  // count goes from 1 to 2.
  for (int run = 1; run <= 2; ++run) {
    auto r = NewFetcher(cacheDir).Download(server.url("/foo.tar.gz"), upper);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "checksum mismatch: expected " + upper + ", got " + digest);
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(run));
  }
  EXPECT_FALSE(testsupport::exists(cacheDir + "/foo.tar.gz"));
  EXPECT_TRUE(tempFiles(cacheDir).empty());
}

// Other 2xx codes are refused as well, since 206, for instance, carries only part of a file. 301
// and 302 come without a Location here, so there is nowhere to go and the status itself is
// reported; 300 is reported even though it has one.
TEST_F(DownloadTest, OnlyStatus200IsAccepted) {
  struct Case {
    int status;
    bool location;
  } cases[] = {{404, false}, {204, false}, {206, false}, {201, false}, {500, false},
               {302, false}, {301, false}, {304, false}, {300, true}};
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    // HTTP allows no body in 204 and 304 replies.
    r.body = c.status == 204 || c.status == 304 ? "" : "not the archive";
    if (c.location) r.headers.emplace_back("Location", "/elsewhere");
    server.serve("/f.tar.gz", r);
    std::string url = server.url("/f.tar.gz");
    auto got = NewFetcher(cacheDir).Download(url, digest);
    ASSERT_FALSE(got.ok()) << c.status;
    EXPECT_EQ(got.error().message(), "failed to download " + url + ": HTTP " + std::to_string(c.status));
    // The cache directory is made before the reply is judged, so it exists even after a refused
    // download.
    EXPECT_TRUE(testsupport::exists(cacheDir));
    EXPECT_TRUE(tempFiles(cacheDir).empty()) << c.status;
  }
}

TEST_F(DownloadTest, EmptyArgumentsTouchNothing) {
  auto noUrl = NewFetcher(cacheDir).Download("", digest);
  ASSERT_FALSE(noUrl.ok());
  EXPECT_EQ(noUrl.error().message(), "URL cannot be empty");
  auto noHash = NewFetcher(cacheDir).Download(server.url("/x"), "");
  ASSERT_FALSE(noHash.ok());
  EXPECT_EQ(noHash.error().message(), "expected hash cannot be empty");
  // Both arguments are checked before anything else happens: not even the parent of the cache
  // directory appears.
  EXPECT_FALSE(testsupport::exists(tmp.sub("work")));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DownloadTest, UrlEndingInSlashAndQueryString) {
  server.serve("/releases/foo-1.2/", body);
  auto slash = NewFetcher(cacheDir).Download(server.url("/releases/foo-1.2/"), digest);
  ASSERT_TRUE(slash.ok()) << slash.error().message();
  EXPECT_EQ(*slash, cacheDir + "/foo-1.2");

  server.serve("/get?id=42", body);
  std::string dest = tmp.sub("src");
  auto st = NewFetcher(cacheDir).DownloadAndExtract(server.url("/get?id=42"), digest, dest);
  ASSERT_FALSE(st.ok());
  // The archive format is chosen by the entry's name, which here is "get?id=42" and has no known
  // suffix. That is noticed only after the download, so the verified entry stays in the cache.
  EXPECT_EQ(st.error().message(), "format unrecognized by filename: " + cacheDir + "/get?id=42");
  EXPECT_EQ(testsupport::readFile(cacheDir + "/get?id=42"), body);
  EXPECT_EQ(server.requests().back().target, "/get?id=42");
}

// The expected digest is that of the plain body, and the cached file holds the plain body too,
// although compressed bytes went over the wire.
TEST_F(DownloadTest, GzipContentEncodingIsDecodedBeforeHashing) {
  HttpResponse r;
  r.body = body;
  r.gzip = true;
  server.serve("/foo.tar", r);
  auto path = NewFetcher(cacheDir).Download(server.url("/foo.tar"), digest);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(testsupport::readFile(*path), body);
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip");
}

// The coding name is matched without regard to case but as a whole value: "GZIP" is decoded, while
// "x-gzip" and "gzip, identity" are not. An empty body marked gzip counts as empty content, not as
// a damaged stream.
TEST_F(DownloadTest, OnlyGzipContentEncodingIsDecoded) {
  using testsupport::gzipOf;
  const std::string head = "first member\n" + std::string(70000, 'a');
  struct Case {
    const char* encoding;
    std::string wire;
    std::string cached;  // what the entry must hold
  } cases[] = {
      {"GZIP", gzipOf(body), body},
      // Concatenated gzip files decode to their contents one after another.
      {"gzip", gzipOf(head) + gzipOf(body), head + body},
      {"gzip", "", ""},
      // Any other coding is no business of ours: the bytes arrive as sent.
      {"x-gzip", gzipOf(body), gzipOf(body)},
      {"deflate", "not really deflate", "not really deflate"},
      {"br", "not really brotli", "not really brotli"},
      {"xz", "an xz file", "an xz file"},
      {"gzip, identity", "two codings named", "two codings named"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.body = c.wire;
    r.headers.emplace_back("Content-Encoding", c.encoding);
    server.serve("/foo.tar.gz", r);
    // The cases share one URL and one cache directory. Each expects different contents from the
    // case before, so the entry left there fails its digest check and a new request is made.
    auto path = NewFetcher(cacheDir).Download(server.url("/foo.tar.gz"), sha256(c.cached));
    ASSERT_TRUE(path.ok()) << c.encoding << ": " << path.error().message();
    EXPECT_EQ(testsupport::readFile(*path), c.cached) << c.encoding;
  }
}

TEST_F(DownloadTest, DamagedGzipBodyFailsTheDownload) {
  using testsupport::gzipOf;
  // A gzip member ends with an eight-byte trailer, a CRC and a length. Cutting four bytes leaves
  // the compressed data whole and the trailer short, hence "unexpected EOF". Bytes after a
  // complete member are read as the header of a next one, hence "invalid header" for the junk.
  const std::string packed = gzipOf(body);
  struct Case {
    std::string wire;
    const char* cause;
  } cases[] = {
      {packed.substr(0, packed.size() - 4), "gzip: unexpected EOF"},
      {packed + "trailing junk", "gzip: invalid header"},
      {"plain bytes", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.body = c.wire;
    r.headers.emplace_back("Content-Encoding", "gzip");
    server.serve("/foo.tar.gz", r);
    auto got = NewFetcher(cacheDir).Download(server.url("/foo.tar.gz"), digest);
    ASSERT_FALSE(got.ok()) << c.cause;
    EXPECT_EQ(got.error().message(), std::string("failed to download file: ") + c.cause);
  }
  EXPECT_FALSE(testsupport::exists(cacheDir + "/foo.tar.gz"));
}

TEST_F(DownloadTest, BrokenBodyLeavesNoTempFile) {
  HttpResponse r;
  r.body = body;
  r.chunkBytes = 4096;
  // The reply stops after 8192 of its 100014 bytes, when the temporary file has already been
  // created.
  r.cutAfter = 8192;
  server.serve("/foo.tar.gz", r);
  auto got = NewFetcher(cacheDir).Download(server.url("/foo.tar.gz"), digest);
  ASSERT_FALSE(got.ok());
  // Only the start is compared; the rest of the message describes how the transfer broke.
  EXPECT_EQ(got.error().message().rfind("failed to download file: ", 0), 0u) << got.error().message();
  EXPECT_FALSE(testsupport::exists(cacheDir + "/foo.tar.gz"));
  EXPECT_TRUE(tempFiles(cacheDir).empty());
}

TEST_F(DownloadTest, CacheDirectoryThatCannotBeCreated) {
  // The file blocks the parent of the cache directory, so the error names "work", the level at
  // which mkdir failed, and not the full cache path.
  testsupport::writeFile(tmp.sub("work"), "a file where a directory should be");
  auto got = NewFetcher(cacheDir).Download(server.url("/foo.tar.gz"), digest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to create cache directory: mkdir " + tmp.sub("work") + ": not a directory");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DownloadTest, TempFileThatCannotBeCreated) {
  // No file can be created in /proc/self, not even by root.
  server.serve("/foo.tar.gz", body);
  // /proc/self already exists as a directory, so the step that creates the cache directory passes
  // and the failure comes from opening the temporary file.
  auto got = NewFetcher("/proc/self").Download(server.url("/foo.tar.gz"), digest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("failed to create temp file: open /proc/self/download-", 0), 0u)
      << got.error().message();
}

// The download must succeed for the rename to be reached. The reply is registered under "/dir/",
// which is what "/dir/." becomes once its dot segment is removed.
TEST_F(DownloadTest, RenameFailureRemovesTheTempFile) {
  // "." as the last element names the cache directory itself.
  server.serve("/dir/", body);
  auto got = NewFetcher(cacheDir).Download(server.url("/dir/."), digest);
  ASSERT_FALSE(got.ok());
  const std::string want = "failed to move downloaded file: rename " + cacheDir + "/download-";
  EXPECT_EQ(got.error().message().rfind(want, 0), 0u) << got.error().message();
  // The rename target is printed as the cache directory without "/.", so the joined path has been
  // normalized. The system's reason after the colon is left open.
  EXPECT_NE(got.error().message().find(" " + cacheDir + ": "), std::string::npos) << got.error().message();
  EXPECT_TRUE(tempFiles(cacheDir).empty());
}

TEST_F(DownloadTest, FailedDownloadExtractsNothing) {
  std::string dest = tmp.sub("sources/foo-1.2");
  auto st = NewFetcher(cacheDir).DownloadAndExtract(server.url("/missing.tar.gz"), digest, dest);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to download " + server.url("/missing.tar.gz") + ": HTTP 404");
  // Even the parent of the destination is absent, so extraction never began.
  EXPECT_FALSE(testsupport::exists(tmp.sub("sources")));
}

// Unset and empty both mean the default of 60 s. Only digits are accepted, with no sign, space or
// exponent, and leading zeros stay decimal: "0090" is 90 s, or 90000 ms. The twenty-digit value
// must be refused rather than wrap around.
TEST(IdleTimeoutSetting, WholeSecondsFromOne) {
  using pkg::fetcher::idleTimeoutSetting;
  using std::chrono::milliseconds;
  const struct {
    const char* value;
    long long ms;  // -1: refused
  } cases[] = {
      {nullptr, 60000}, {"", 60000}, {"1", 1000}, {"0090", 90000}, {"999999999", 999999999000LL},
      {"0", -1},        {"-1", -1},  {"+5", -1},  {"5 ", -1},      {"1e3", -1}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    auto got = idleTimeoutSetting(c.value);
    // A std::string must not be built from a null pointer, so the unset case gets a label of its
    // own.
    const std::string label = c.value ? c.value : "(unset)";
    if (c.ms < 0) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), "invalid PKG_DOWNLOAD_IDLE_TIMEOUT \"" + label +
                                           "\": want a whole number of seconds, at least 1");
    } else {
      ASSERT_TRUE(got.ok()) << label;
      EXPECT_EQ(*got, milliseconds(c.ms)) << label;
    }
  }
}

// Adds a real archive to the download fixture, so tests can either serve its bytes or hand the
// file straight to Extract.
class ExtractTest : public DownloadTest {
 protected:
  // A small .tar.gz made with the system's tar.
  std::string makeArchive() {
    testsupport::writeFile(tmp.sub("tree/foo-1.2/README"), "hello\n");
    testsupport::writeFile(tmp.sub("tree/foo-1.2/src/main.c"), "int main(void) { return 0; }\n");
    // With -C, the member names start at "foo-1.2/" and do not contain the temporary directory's
    // path.
    auto r = testsupport::runProgram("/usr/bin/tar", {"-czf", tmp.sub("foo-1.2.tar.gz"), "-C", tmp.sub("tree"), "foo-1.2"});
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string. This records the failure and carries on.
    if (r.status != 0) ADD_FAILURE() << "tar: " << r.err;
    return testsupport::readFile(tmp.sub("foo-1.2.tar.gz"));
  }
};

TEST_F(ExtractTest, DownloadAndExtractUnpacksIntoANewDirectory) {
  std::string archive = makeArchive();
  server.serve("/pub/foo-1.2.tar.gz", archive);
  std::string dest = tmp.sub("sources/foo-1.2");
  auto st = NewFetcher(cacheDir).DownloadAndExtract(server.url("/pub/foo-1.2.tar.gz"), sha256(archive), dest);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The archive's own top directory is kept, so foo-1.2 appears twice in the path.
  EXPECT_EQ(testsupport::readFile(dest + "/foo-1.2/src/main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(testsupport::readFile(cacheDir + "/foo-1.2.tar.gz"), archive);

  // The second time the archive comes from the cache, and unpacking into
  // the same tree fails at its first file.
  server.stop();
  auto twice = NewFetcher(cacheDir).DownloadAndExtract(server.url("/pub/foo-1.2.tar.gz"), sha256(archive), dest);
  ASSERT_FALSE(twice.ok());
  // The name of the file that collides is left out, because it depends on the order in which tar
  // stored the tree.
  EXPECT_EQ(twice.error().message().rfind("reading file in tar archive: file already exists: " + dest + "/foo-1.2/", 0),
            0u)
      << twice.error().message();
}

TEST_F(ExtractTest, DestinationThatCannotBeCreated) {
  // The returned bytes are not needed: Extract reads the file that makeArchive leaves in the
  // temporary directory.
  makeArchive();
  testsupport::writeFile(tmp.sub("sources"), "not a directory");
  auto st = NewFetcher(cacheDir).Extract(tmp.sub("foo-1.2.tar.gz"), tmp.sub("sources/foo-1.2"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to create destination directory: mkdir " + tmp.sub("sources") + ": not a directory");
}

TEST_F(ExtractTest, ExistingDestinationIsFine) {
  makeArchive();
  // Mode 0700 is stricter than the usual 0755, so finding it again at the end shows that an
  // existing destination keeps its permissions.
  ASSERT_EQ(::mkdir(tmp.sub("dest").c_str(), 0700), 0);
  auto st = NewFetcher(cacheDir).Extract(tmp.sub("foo-1.2.tar.gz"), tmp.sub("dest"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(testsupport::readFile(tmp.sub("dest/foo-1.2/README")), "hello\n");
  EXPECT_EQ(testsupport::modeOf(tmp.sub("dest")) & 07777, 0700u);
}

}  // namespace

/*
 * Checks the pieces that decide whether a cached archive can be reused: the entry name derived
 * from a URL, and the comparison of a file's SHA-256 with an expected hex string. The test
 * helper's own digest is pinned to known values as well, because the validity cases take their
 * expected digests from it.
 */
#include <gtest/gtest.h>

#include "fetcher_testing.h"
#include "pkg/fetcher/cache.h"
#include "support/files.h"

namespace {

using pkg::fetcher::cacheFileName;
using pkg::fetcher::isValidCache;

// Trailing slashes are dropped and the text after the last remaining slash is the name. The URL is
// not parsed, so queries, fragments and escapes stay, and a slash inside a query counts too:
// "get?path=dir/foo.tar.gz" gives "foo.tar.gz".
TEST(CacheFileName, LastElementOfTheUrlText) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://example.org/pub/foo-1.2.tar.xz", "foo-1.2.tar.xz"},
      {"https://example.org/pub/foo-1.2/", "foo-1.2"},
      {"https://example.org/pub/foo-1.2///", "foo-1.2"},
      {"https://example.org/get?file=foo.tar.gz", "get?file=foo.tar.gz"},
      {"https://example.org/a/foo.tar.gz#frag", "foo.tar.gz#frag"},
      {"https://example.org/foo%2Dbar.tar.gz", "foo%2Dbar.tar.gz"},
      {"https://example.org/get?path=dir/foo.tar.gz", "foo.tar.gz"},
      {"foo.tar.gz", "foo.tar.gz"},
      {"https://example.org", "example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheFileName(c.url), c.name) << c.url;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(fetchertest::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fetchertest::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fetchertest::sha256(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(IsValidCache, ComparesTheDigestAsText) {
  testsupport::TempDir dir;
  std::string content(300 * 1024 + 7, 'x');  // spans several reads
  std::string path = dir.sub("foo.tar.gz");
  testsupport::writeFile(path, content, 0600);
  std::string digest = fetchertest::sha256(content);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(isValidCache(path, digest));
  EXPECT_FALSE(isValidCache(path, upper));
  // A 63-character prefix must fail just like a longer string, so the whole text has to match.
  EXPECT_FALSE(isValidCache(path, digest.substr(0, 63)));
  EXPECT_FALSE(isValidCache(path, digest + "0"));
  EXPECT_FALSE(isValidCache(path, ""));
  EXPECT_FALSE(isValidCache(dir.sub("absent"), digest));
  // A directory opens but cannot be read.
  EXPECT_FALSE(isValidCache(dir.path(), fetchertest::sha256("")));
}

}  // namespace

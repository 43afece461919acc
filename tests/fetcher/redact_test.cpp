#include <gtest/gtest.h>

#include "pkg/fetcher/redact.h"

namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:s3cret@example.org/foo.tar.gz", "https://user:xxxxx@example.org/foo.tar.gz"},
      {"http://user:@example.org/", "http://user:xxxxx@example.org/"},
      {"http://user:p@ss@example.org:8080/x?y#z", "http://user:xxxxx@example.org:8080/x?y#z"},
      {"http://user:s3cret@[::1]:80", "http://user:xxxxx@[::1]:80"},
      {"ftp://user:s3cret@host/f", "ftp://user:xxxxx@host/f"},
      {"//user:s3cret@host/f", "//user:xxxxx@host/f"},
      {"http://user:s3cret@[::1/x", "http://user:xxxxx@[::1/x"},
      // Read with user information by URL parsers, libcurl's among them.
      {"http:/user:s3cret@host/f", "http:/user:xxxxx@host/f"},
      {"http:///user:s3cret@host/f", "http:///user:xxxxx@host/f"},
      {"http:/\\user:s3cret@host/f", "http:/\\user:xxxxx@host/f"},
      // Nothing to hide.
      {"https://user@example.org/f", "https://user@example.org/f"},
      {"https://example.org:8443/a@b:c", "https://example.org:8443/a@b:c"},
      {"https://example.org/x?u=a:b@c", "https://example.org/x?u=a:b@c"},
      {"example.org/user:pw@x", "example.org/user:pw@x"},
      {"http:user:pw@x", "http:user:pw@x"},
      {"http:///", "http:///"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pkg::fetcher::redactUrl(c.in), c.out) << c.in;
}

}  // namespace

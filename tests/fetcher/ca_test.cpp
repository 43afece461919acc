#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "pkg/fetcher/ca.h"
#include "support/files.h"

namespace {

using pkg::fetcher::CaPlaces;
using pkg::fetcher::findCaRoots;

std::function<std::string(const std::string&)> envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(CaRoots, SearchTable) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // made under the temporary root: "d/" a directory
    std::map<std::string, std::string> env;
    std::string file, dir;  // expected, relative to the root ("" none)
  } cases[] = {
      {"the first bundle wins", {"a.crt", "b.crt", "certs/1a2b3c4d.0"}, {}, "a.crt", ""},
      {"a later bundle when the first is absent", {"c.crt"}, {}, "c.crt", ""},
      {"a directory in a bundle's place is passed over", {"a.crt/", "b.crt"}, {}, "b.crt", ""},
      {"a link to a bundle counts", {"b.crt", "a.crt->b.crt"}, {}, "a.crt", ""},
      {"a dangling link does not", {"a.crt->gone", "c.crt"}, {}, "c.crt", ""},
      {"the directory when it holds hashed names", {"certs/1a2b3c4d.0", "certs/README"}, {}, "", "certs"},
      {"a second certificate of one hash", {"certs/0badf00d.1"}, {}, "", "certs"},
      {"SSL_CERT_FILE alone decides", {"a.crt"}, {{"SSL_CERT_FILE", "/mine.pem"}}, "/mine.pem", ""},
      {"SSL_CERT_DIR alone decides", {"a.crt"}, {{"SSL_CERT_DIR", "/mine"}}, "", "/mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir t;
    for (const auto& p : c.present) {
      if (auto arrow = p.find("->"); arrow != std::string::npos) {
        ASSERT_EQ(symlink(p.substr(arrow + 2).c_str(), t.sub(p.substr(0, arrow)).c_str()), 0);
      } else if (p.back() == '/') {
        ASSERT_EQ(mkdir(t.sub(p).c_str(), 0755), 0);
      } else {
        testsupport::writeFile(t.sub(p), "-----BEGIN CERTIFICATE-----\n");
      }
    }
    CaPlaces places{{t.sub("a.crt"), t.sub("b.crt"), t.sub("c.crt")}, t.sub("certs")};
    auto roots = findCaRoots(envOf(c.env), places);
    ASSERT_TRUE(roots.ok()) << roots.error().message();
    auto expect = [&](const std::string& rel) { return rel.empty() || rel[0] == '/' ? rel : t.sub(rel); };
    EXPECT_EQ(roots->file, expect(c.file));
    EXPECT_EQ(roots->dir, expect(c.dir));
  }
}

TEST(CaRoots, NoneFoundNamesThePlacesAndTheVariables) {
  testsupport::TempDir t;
  // A directory without hashed names gives OpenSSL nothing to look up, and
  // revocation lists are no certificates.
  testsupport::writeFile(t.sub("certs/ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  testsupport::writeFile(t.sub("certs/0badf00d.r0"), "-----BEGIN X509 CRL-----\n");
  testsupport::writeFile(t.sub("certs/1a2b3c4d."), "");
  CaPlaces places{{t.sub("a.crt"), t.sub("b.crt")}, t.sub("certs/")};
  auto roots = findCaRoots(envOf({}), places);
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().message(), "no CA certificates found in " + t.sub("a.crt") + ", " + t.sub("b.crt") +
                                         " or " + t.sub("certs/") + " (set SSL_CERT_FILE or SSL_CERT_DIR)");
}

}  // namespace

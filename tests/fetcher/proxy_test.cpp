#include <gtest/gtest.h>

#include <map>

#include "pkg/fetcher/proxy.h"

namespace {

using pkg::fetcher::NoProxy;
using pkg::fetcher::ProxyEnv;
using pkg::fetcher::proxyFor;

TEST(NoProxy, MatchTable) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"", "example.com", "80", false},
      {"*", "anything.example", "443", true},
      {"a.org, *", "example.com", "80", true},
      // A host name matches itself and its subdomains, not look-alikes.
      {"example.com", "example.com", "80", true},
      {"example.com", "www.example.com", "80", true},
      {"example.com", "notexample.com", "80", false},
      {"example.com", "example.com.evil", "80", false},
      {"EXAMPLE.com", "example.com", "80", true},
      {"example.com", "EXAMPLE.COM", "80", true},
      // A leading dot or "*." names only the subdomains.
      {".example.com", "example.com", "80", false},
      {".example.com", "a.b.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {"*.example.com", "www.example.com", "80", true},
      // Ports.
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      {"10.1.2.3:443", "10.1.2.3", "443", true},
      {"10.1.2.3:443", "10.1.2.3", "80", false},
      {"[2001:db8::1]:443", "[2001:db8::1]", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      // IP addresses and CIDR ranges.
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"10.1.2.3", "10.1.2.4", "80", false},
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/24", "192.168.1.255", "80", true},
      {"192.168.1.0/24", "192.168.2.0", "80", false},
      {"0.0.0.0/0", "203.0.113.9", "80", true},
      {"2001:db8::/32", "[2001:db8:ffff::1]", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"2001:db8::1", "[2001:db8::1]", "443", true},
      {"[2001:db8::1]", "2001:db8::1", "443", true},
      // A CIDR range does not match host names.
      {"10.0.0.0/8", "ten.example", "80", false},
      // Blanks and empty or unreadable entries are ignored.
      {" , a.org ,, b.org ", "b.org", "80", true},
      {":80", "example.com", "80", false},
      {"10.0.0.0/99", "10.0.0.1", "80", false},
      {"10.0.0.0/x", "10.0.0.1", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxy(c.list).matches(c.host, c.port), c.direct)
        << "NO_PROXY=" << c.list << " host=" << c.host << " port=" << c.port;
  }
}

ProxyEnv envOf(std::map<std::string, std::string> vars) {
  return ProxyEnv::fromLookup([vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(ProxyEnv, UpperCaseNameFirst) {
  ProxyEnv e = envOf({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"},
                      {"https_proxy", "http://lower:2"}, {"NO_PROXY", ""}, {"no_proxy", "a.org"}});
  EXPECT_EQ(e.httpProxy, "http://upper:1");
  EXPECT_EQ(e.httpsProxy, "http://lower:2");
  EXPECT_EQ(e.noProxy, "a.org");  // an empty upper-case value does not count
  EXPECT_FALSE(e.cgi);
  EXPECT_TRUE(envOf({{"REQUEST_METHOD", "GET"}}).cgi);
}

TEST(ProxyFor, ChoosesByScheme) {
  ProxyEnv e = envOf({{"HTTP_PROXY", "proxy.example:3128"}, {"HTTPS_PROXY", "https://secure.example:8443"}});
  EXPECT_EQ(*proxyFor(e, "http", "example.org", "80"), "http://proxy.example:3128");
  EXPECT_EQ(*proxyFor(e, "https", "example.org", "443"), "https://secure.example:8443");
  EXPECT_EQ(*proxyFor(envOf({{"HTTPS_PROXY", "http://p:1"}}), "http", "example.org", "80"), "");
  EXPECT_EQ(*proxyFor(envOf({}), "https", "example.org", "443"), "");
}

TEST(ProxyFor, LoopbackAndNoProxyGoDirect) {
  ProxyEnv e = envOf({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "internal.example"}});
  for (const char* host : {"localhost", "127.0.0.1", "127.9.9.9", "[::1]", "::1", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(*proxyFor(e, "http", host, "80"), "") << host;
  }
  EXPECT_EQ(*proxyFor(e, "http", "build.internal.example", "80"), "");
  EXPECT_EQ(*proxyFor(e, "http", "128.0.0.1", "80"), "http://p:1");
}

TEST(ProxyFor, CgiRefusesHttpProxyOnlyWhereItWouldServe) {
  ProxyEnv e = envOf({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"},
                      {"NO_PROXY", "direct.example"}});
  auto refused = proxyFor(e, "http", "example.org", "80");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(*proxyFor(e, "http", "127.0.0.1", "80"), "");
  EXPECT_EQ(*proxyFor(e, "http", "direct.example", "80"), "");
  EXPECT_EQ(*proxyFor(e, "https", "example.org", "443"), "http://p:2");
}

TEST(ProxyFor, UnsupportedProxySchemeHidesThePassword) {
  auto r = proxyFor(envOf({{"HTTP_PROXY", "ftp://u:s3cret@p:21"}}), "http", "example.org", "80");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid proxy address \"ftp://u:xxxxx@p:21\": unsupported proxy scheme \"ftp\"");
}

}  // namespace

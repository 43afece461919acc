// The HTTP client as downloads use it: headers, redirects, proxies, TLS,
// time limits and the messages of failed requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fetcher_testing.h"
#include "pkg/fetcher/download.h"
#include "pkg/fetcher/fetcher.h"
#include "pkg/fetcher/http_client.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/http_server.h"
#include "support/run.h"
#include "support/streams.h"

namespace {

using fetchertest::sha256;
using fetchertest::withEnv;
using pkg::fetcher::ClientSettings;
using pkg::fetcher::download;
using pkg::fetcher::GetFailure;
using testsupport::HeaderList;
using testsupport::HttpResponse;
using testsupport::HttpServer;

class FetchTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  HttpServer server;
  std::string cacheDir = tmp.sub("cache");
  const std::string body = "source archive";
  const std::string digest = sha256(body);

  base::Result<std::string> get(const std::string& url, const ClientSettings& settings = withEnv({})) {
    return download(cacheDir, url, digest, settings);
  }
};

using testsupport::messageOf;

TEST_F(FetchTest, SendsOnlyTheExpectedHeaders) {
  server.serve("/foo.tar.gz", body);
  ASSERT_TRUE(get(server.url("/foo.tar.gz")).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/foo.tar.gz");
  HeaderList want = {{"Accept-Encoding", "gzip"},
                     {"Host", "127.0.0.1:" + std::to_string(server.port())},
                     {"User-Agent", "pkg/0.1"}};
  EXPECT_EQ(reqs[0].headers, want);
}

TEST_F(FetchTest, UserInformationGoesOutAsBasicAuthorization) {
  server.serve("/foo.tar.gz", body);
  std::string url = "http://builder:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/foo.tar.gz";
  auto r = get(url);
  ASSERT_TRUE(r.ok()) << messageOf(r);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic YnVpbGRlcjpzM2NyZXQ=");  // builder:s3cret
  EXPECT_EQ(reqs[0].headers.size(), 4u);
  EXPECT_EQ(*r, cacheDir + "/foo.tar.gz");
}

TEST_F(FetchTest, NineRedirectsArriveAndTheTenthFails) {
  // /a/N redirects to /a/N+1, the ninth to /final.
  for (int i = 1; i <= 9; ++i) {
    server.redirect("/a/" + std::to_string(i), i < 9 ? "/a/" + std::to_string(i + 1) : "/final", 301 + (i % 2));
  }
  server.serve("/final", body);
  auto ok = get(server.url("/a/1"));
  ASSERT_TRUE(ok.ok()) << messageOf(ok);
  EXPECT_EQ(*ok, cacheDir + "/1");  // the name comes from the URL asked for
  EXPECT_EQ(server.requestCount(), 10u);

  server.clearRequests();
  int statuses[] = {301, 302, 303, 307, 308};
  for (int i = 1; i <= 10; ++i) {
    server.redirect("/b/r" + std::to_string(i), "/b/r" + std::to_string(i + 1), statuses[i % 5]);
  }
  server.serve("/b/r11", body);
  auto tooMany = get(server.url("/b/r1"));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message(),
            "failed to download " + server.url("/b/r1") + ": Get \"/b/r11\": stopped after 10 redirects");
  EXPECT_EQ(server.requestCount(), 10u);
  EXPECT_TRUE(fetchertest::tempFiles(cacheDir).empty());
}

TEST_F(FetchTest, RedirectsCarryTheRefererAndResolveRelativeLocations) {
  server.redirect("/dl/foo.tar.gz", "mirror/foo.tar.gz");
  server.redirect("/dl/mirror/foo.tar.gz", server.url("/final?x=1"), 307);
  server.serve("/final", body);
  std::string start = "http://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/dl/foo.tar.gz#part";
  auto r = get(start);
  ASSERT_TRUE(r.ok()) << messageOf(r);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].hasHeader("Referer"));
  EXPECT_EQ(reqs[1].target, "/dl/mirror/foo.tar.gz");
  // The Referer names the previous URL without its credentials or fragment.
  EXPECT_EQ(reqs[1].header("Referer"), server.url("/dl/foo.tar.gz"));
  EXPECT_EQ(reqs[2].header("Referer"), server.url("/dl/mirror/foo.tar.gz"));
  EXPECT_EQ(reqs[2].target, "/final?x=1");
  // A relative Location keeps the user information, an absolute one does not.
  EXPECT_TRUE(reqs[1].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[2].hasHeader("Authorization"));
}

TEST_F(FetchTest, RefusedRedirectsNameTheirLocation) {
  server.redirect("/to-ftp", "ftp://user:s3cret@mirror.example/foo.tar.gz");
  auto ftp = get(server.url("/to-ftp"));
  EXPECT_EQ(messageOf(ftp), "failed to download " + server.url("/to-ftp") +
                              ": Get \"ftp://user:xxxxx@mirror.example/foo.tar.gz\": unsupported protocol scheme \"ftp\"");

  server.redirect("/bad", "http://[::1");
  auto bad = get(server.url("/bad"));
  EXPECT_EQ(messageOf(bad).rfind("failed to download " + server.url("/bad") +
                                   ": Get \"http://[::1\": failed to parse Location header \"http://[::1\": ",
                               0),
            0u)
      << messageOf(bad);

  server.serve("/foo.tar.gz", body);
  std::string hostless = "http:/127.0.0.1:" + std::to_string(server.port()) + "/foo.tar.gz";
  server.redirect("/hostless", hostless);
  EXPECT_EQ(messageOf(get(server.url("/hostless"))),
            "failed to download " + server.url("/hostless") + ": Get \"" + hostless + "\": no host in request URL");
  EXPECT_EQ(server.requests().back().target, "/hostless");
}

TEST_F(FetchTest, NoRefererFromHttpsToHttp) {
  auto tls = HttpServer::Https();
  tls->redirect("/foo.tar.gz", server.url("/plain/foo.tar.gz"));
  tls->redirect("/again", tls->url("/foo.tar.gz"));
  server.serve("/plain/foo.tar.gz", body);
  auto r = get(tls->url("/again"), withEnv({{"SSL_CERT_FILE", tls->caFile()}}));
  ASSERT_TRUE(r.ok()) << messageOf(r);
  auto secure = tls->requests();
  ASSERT_EQ(secure.size(), 2u);
  EXPECT_EQ(secure[1].header("Referer"), tls->url("/again"));  // https to https keeps it
  auto plain = server.requests();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].hasHeader("Referer"));
}

TEST_F(FetchTest, HttpsTrustedThroughSslCertFile) {
  auto tls = HttpServer::Https();
  tls->serve("/foo.tar.gz", body);
  auto r = get(tls->url("/foo.tar.gz"), withEnv({{"SSL_CERT_FILE", tls->caFile()}}));
  ASSERT_TRUE(r.ok()) << messageOf(r);
  EXPECT_EQ(testsupport::readFile(*r), body);
  ASSERT_EQ(tls->requestCount(), 1u);
  EXPECT_TRUE(tls->requests()[0].tls);
  // The certificate names localhost too.
  std::string byName = "https://localhost:" + std::to_string(tls->port()) + "/foo.tar.gz";
  auto named = download(tmp.sub("cache2"), byName, digest, withEnv({{"SSL_CERT_FILE", tls->caFile()}}));
  EXPECT_TRUE(named.ok()) << messageOf(named);
}

TEST_F(FetchTest, HttpsTrustedThroughSslCertDir) {
  auto tls = HttpServer::Https();
  tls->serve("/foo.tar.gz", body);
  std::string dir = tmp.sub("certs");
  testsupport::writeFile(dir + "/test-ca.pem", testsupport::readFile(tls->caFile()));
  auto rehash = testsupport::runProgram("/usr/bin/openssl", {"rehash", dir});
  ASSERT_EQ(rehash.status, 0) << rehash.err;
  auto r = get(tls->url("/foo.tar.gz"), withEnv({{"SSL_CERT_DIR", dir}}));
  EXPECT_TRUE(r.ok()) << messageOf(r);
}

TEST_F(FetchTest, UntrustedCertificateFailsVerification) {
  auto tls = HttpServer::Https();
  tls->serve("/foo.tar.gz", body);
  // The system's roots do not know the test CA.
  std::string url = tls->url("/foo.tar.gz");
  auto r = get(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(messageOf(r).rfind("failed to download " + url + ": Get \"" + url + "\": SSL certificate problem: ", 0), 0u)
      << messageOf(r);
  EXPECT_EQ(tls->requestCount(), 0u);
  EXPECT_TRUE(fetchertest::tempFiles(cacheDir).empty());
  // Another CA in SSL_CERT_FILE does not help either.
  auto other = HttpServer::Https();
  auto wrong = get(url, withEnv({{"SSL_CERT_FILE", other->caFile()}}));
  EXPECT_NE(messageOf(wrong).find("SSL certificate problem"), std::string::npos) << messageOf(wrong);
}

TEST_F(FetchTest, TlsLibraryNameKeepsItsCapitals) {
  // A plain HTTP server does not speak TLS; the cause names the TLS library.
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/foo.tar.gz";
  std::string got = messageOf(get(url));
  EXPECT_EQ(got.rfind("failed to download " + url + ": Get \"" + url + "\": OpenSSL/", 0), 0u) << got;
}

TEST_F(FetchTest, BadUrls) {
  // A cause ending in ": " is followed by the URL parser's own reason.
  struct Case {
    const char* url;
    const char* cause;
  } cases[] = {
      {"ftp://mirror.example/foo.tar.gz", "Get \"ftp://mirror.example/foo.tar.gz\": unsupported protocol scheme \"ftp\""},
      {"FTP://mirror.example/foo.tar.gz", "Get \"FTP://mirror.example/foo.tar.gz\": unsupported protocol scheme \"ftp\""},
      {"mirror.example/foo.tar.gz", "Get \"mirror.example/foo.tar.gz\": unsupported protocol scheme \"\""},
      {"/srv/foo.tar.gz", "Get \"/srv/foo.tar.gz\": unsupported protocol scheme \"\""},
      {"://mirror.example/foo.tar.gz", "parse \"://mirror.example/foo.tar.gz\": missing protocol scheme"},
      {"http://[::1/foo.tar.gz", "parse \"http://[::1/foo.tar.gz\": "},
      {"http://mirror.example:99999/foo.tar.gz", "parse \"http://mirror.example:99999/foo.tar.gz\": "},
      {"http://mirror example/foo.tar.gz", "parse \"http://mirror example/foo.tar.gz\": "},
      // The first path element is no host name.
      {"http:/127.0.0.1/foo.tar.gz", "Get \"http:/127.0.0.1/foo.tar.gz\": no host in request URL"},
      {"http:///127.0.0.1/foo.tar.gz", "Get \"http:///127.0.0.1/foo.tar.gz\": no host in request URL"},
      {"https:foo.tar.gz", "Get \"https:foo.tar.gz\": no host in request URL"},
  };
  for (const auto& c : cases) {
    std::string got = messageOf(get(c.url));
    std::string want = std::string("failed to download ") + c.url + ": " + c.cause;
    if (want.back() == ' ') {
      EXPECT_EQ(got.substr(0, want.size()), want) << c.url;
      EXPECT_GT(got.size(), want.size()) << c.url;
    } else {
      EXPECT_EQ(got, want) << c.url;
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(fetchertest::tempFiles(cacheDir).empty());
}

TEST_F(FetchTest, PasswordsNeverAppearInMessages) {
  server.serve("/missing.tar.gz", HttpResponse{404, "", {}, false});
  server.redirect("/loop", "/loop");
  server.redirect("/bad-location", "http://user:s3cret@[::1/x");
  std::string port = std::to_string(server.port());
  int closedPort = [] {
    HttpServer gone;
    gone.stop();
    return gone.port();
  }();
  const std::string urls[] = {
      "http://user:s3cret@127.0.0.1:" + port + "/missing.tar.gz",
      "http://user:s3cret@127.0.0.1:" + port + "/loop",
      "http://127.0.0.1:" + port + "/bad-location",
      "http://user:s3cret@127.0.0.1:" + std::to_string(closedPort) + "/foo.tar.gz",
      "http://user:s3cret@[::1/foo.tar.gz",
      "ftp://user:s3cret@mirror.example/foo.tar.gz",
      // Refused as naming no host, yet read as holding a password.
      "http:/user:s3cret@127.0.0.1:" + port + "/foo.tar.gz",
      "http:///user:s3cret@mirror.example/foo.tar.gz",
  };
  for (const auto& url : urls) {
    auto r = get(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(messageOf(r).find("s3cret"), std::string::npos) << messageOf(r);
    EXPECT_NE(messageOf(r).find("user:xxxxx@"), std::string::npos) << messageOf(r);
  }
  // The requests themselves still carried the credentials.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& req : reqs) {
    if (req.target != "/bad-location") {
      EXPECT_EQ(req.header("Authorization"), "Basic dXNlcjpzM2NyZXQ=") << req.target;
    }
  }
}

TEST_F(FetchTest, ConnectionRefused) {
  std::string url = server.url("/foo.tar.gz");
  server.stop();
  auto r = get(url);
  EXPECT_EQ(messageOf(r).rfind("failed to download " + url + ": Get \"" + url + "\": ", 0), 0u) << messageOf(r);
  EXPECT_TRUE(testsupport::exists(cacheDir));
  EXPECT_TRUE(fetchertest::tempFiles(cacheDir).empty());
}

// A proxy stand-in: answers every request with its target in the body.
class ProxyTest : public FetchTest {
 protected:
  HttpServer proxy;
  ProxyTest() {
    proxy.setFallback([](const testsupport::RecordedRequest& req) {
      return HttpResponse{200, "via proxy: " + req.target, {}, false};
    });
  }
  std::string proxied(const std::string& url) const { return "via proxy: " + url; }
};

TEST_F(ProxyTest, RemoteHostGoesThroughHttpProxy) {
  std::string url = "http://example.invalid/pub/foo-1.2.tar.gz";
  auto r = download(cacheDir, url, sha256(proxied(url)), withEnv({{"HTTP_PROXY", proxy.url("")}}));
  ASSERT_TRUE(r.ok()) << messageOf(r);
  EXPECT_EQ(*r, cacheDir + "/foo-1.2.tar.gz");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, url);
  HeaderList want = {{"Accept-Encoding", "gzip"}, {"Host", "example.invalid"}, {"User-Agent", "pkg/0.1"}};
  EXPECT_EQ(reqs[0].headers, want);
}

TEST_F(ProxyTest, ProxyFromTheProcessEnvironment) {
  // Lower-case name, without a scheme, read by Fetcher::Download itself.
  testsupport::ScopedEnv unsetUpper("HTTP_PROXY", "");
  testsupport::ScopedEnv lower("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  testsupport::ScopedEnv noProxy("NO_PROXY", "");
  testsupport::ScopedEnv noProxyLower("no_proxy", "");
  testsupport::ScopedEnv cgi("REQUEST_METHOD", "");
  std::string url = "http://example.invalid/foo.tar.gz";
  auto r = pkg::fetcher::NewFetcher(cacheDir).Download(url, sha256(proxied(url)));
  ASSERT_TRUE(r.ok()) << messageOf(r);
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST_F(ProxyTest, UpperCaseVariableWins) {
  HttpServer other;
  std::string url = "http://example.invalid/foo.tar.gz";
  auto r = download(cacheDir, url, sha256(proxied(url)),
                    withEnv({{"HTTP_PROXY", proxy.url("")}, {"http_proxy", other.url("")}}));
  ASSERT_TRUE(r.ok()) << messageOf(r);
  EXPECT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(ProxyTest, NoProxyHostGoesDirect) {
  std::string url = "http://example.invalid/foo.tar.gz";
  auto r = get(url, withEnv({{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", "other.test, .invalid"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(messageOf(r), "failed to download " + url + ": Get \"" + url + "\": could not resolve host: example.invalid");
  EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST_F(ProxyTest, LoopbackNeverGoesThroughTheProxy) {
  server.serve("/foo.tar.gz", body);
  auto settings = withEnv({{"HTTP_PROXY", proxy.url("")}, {"HTTPS_PROXY", proxy.url("")}});
  ASSERT_TRUE(get(server.url("/foo.tar.gz"), settings).ok());
  std::string byName = "http://localhost:" + std::to_string(server.port()) + "/foo.tar.gz";
  auto named = download(tmp.sub("cache2"), byName, digest, settings);
  ASSERT_TRUE(named.ok()) << messageOf(named);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST_F(ProxyTest, CgiRefusesTheHttpProxy) {
  std::string url = "http://example.invalid/foo.tar.gz";
  auto r = get(url, withEnv({{"HTTP_PROXY", proxy.url("")}, {"REQUEST_METHOD", "GET"}}));
  EXPECT_EQ(messageOf(r), "failed to download " + url + ": Get \"" + url +
                            "\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(proxy.requestCount(), 0u);
  server.serve("/foo.tar.gz", body);
  EXPECT_TRUE(get(server.url("/foo.tar.gz"), withEnv({{"HTTP_PROXY", proxy.url("")}, {"REQUEST_METHOD", "GET"}})).ok());
}

// A listener that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FetchTest, TlsHandshakeHasItsOwnTimeLimit) {
  SilentListener silent;
  ClientSettings settings = withEnv({});
  settings.tlsTimeout = std::chrono::milliseconds(1500);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/foo.tar.gz";
  auto start = std::chrono::steady_clock::now();
  auto r = get(url, settings);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(messageOf(r), "failed to download " + url + ": Get \"" + url + "\": TLS handshake timed out after 1500 ms");
  // Far below libcurl's own bound of connection plus handshake (31.5 s).
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(FetchTest, ConnectionLimitsDoNotCoverWaitingForTheResponse) {
  // The connection limits cover setting up the connection only: answers
  // that are slower to start than they, and slow to arrive, still count.
  auto tls = HttpServer::Https();
  for (HttpServer* s : {&server, tls.get()}) {
    s->setFallback([this](const testsupport::RecordedRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      HttpResponse slow;
      slow.body = body;
      slow.chunkBytes = 5;
      slow.chunkDelay = std::chrono::milliseconds(300);
      return slow;
    });
  }
  ClientSettings settings = withEnv({{"SSL_CERT_FILE", tls->caFile()}});
  settings.connectTimeout = std::chrono::milliseconds(300);
  settings.tlsTimeout = std::chrono::milliseconds(300);
  auto plain = download(tmp.sub("c1"), server.url("/foo.tar.gz"), digest, settings);
  EXPECT_TRUE(plain.ok()) << messageOf(plain);
  auto secure = download(tmp.sub("c2"), tls->url("/foo.tar.gz"), digest, settings);
  EXPECT_TRUE(secure.ok()) << messageOf(secure);
}

}  // namespace

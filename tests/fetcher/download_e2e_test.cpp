// Downloads as `pkg build` makes them, through the binary: the idle limit
// on servers that stop talking or trickle what is not data, and a cache
// that keeps no "download-" file from a failed or stopped download while
// its existing entry stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "fetcher_testing.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"
#include "support/compress.h"

namespace {

using testsupport::gzipOf;
using fetchertest::sha256;
using fetchertest::tempFiles;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::StallingServer;
using testsupport::StallPlan;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

class DownloadE2E : public ::testing::Test {
 protected:
  // A recipe for foo-1.0 whose source is url; the build commands are never
  // reached when the download fails.
  std::string recipe(const std::string& url, const std::string& hash) {
    const std::string path = t.sub("foo.toml");
    testsupport::writeFile(path, "name = \"foo\"\nversion = \"1.0\"\n[source]\nurl = " + quoted(url) +
                                     "\nsha256 = " + quoted(hash) + "\n[build]\ncommands = [\"true\"]\n");
    return path;
  }

  // Proxies and the idle limit only as o sets them.
  RunResult build(const std::string& url, const std::string& hash, RunOptions o = {}) {
    o.setEnv.emplace_back("TMPDIR", t.path());
    o.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "PKG_DOWNLOAD_IDLE_TIMEOUT"};
    return testsupport::runPkg({"build", recipe(url, hash), "-w", work}, o);
  }

  static RunOptions idleLimit(const std::string& seconds) {
    RunOptions o;
    o.setEnv = {{"PKG_DOWNLOAD_IDLE_TIMEOUT", seconds}};
    // A download that never ends fails here, not at the harness's bound.
    o.timeoutSeconds = 60;
    return o;
  }

  // What a failed build prints: progress line and message on standard
  // output, the error report with the usage on standard error.
  static void expectFailure(const RunResult& r, const std::string& cause, int status = 1) {
    const std::string message = "failed to build package: failed to download and extract source: " + cause;
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "Building package foo-1.0...\n" + message + "\n");
    EXPECT_EQ(r.err, "Error: " + message + "\n" + kBuildUsage);
  }
  // The start of a failed build's error report.
  static std::string reportStart(const std::string& cause) {
    return "Error: failed to build package: failed to download and extract source: " + cause;
  }
  static constexpr const char* kBuildUsage =
      "Usage:\n  pkg build <recipe> [flags]\n\nFlags:\n  -h, --help              help for build\n"
      "  -w, --work-dir string   Working directory for build\n\n";

  // The entry of an earlier download, not the one the recipe wants now.
  void writeOldEntry() { testsupport::writeFile(entry, oldEntry, 0600); }
  void expectOnlyTheOldEntry() {
    EXPECT_EQ(testsupport::listDir(cache), std::vector<std::string>{"foo-1.0.tar.gz"});
    EXPECT_TRUE(testsupport::readFile(entry) == oldEntry) << "the entry changed";
  }

  testsupport::TempDir t;
  const std::string work = t.sub("work");
  const std::string cache = work + "/cache";
  const std::string entry = cache + "/foo-1.0.tar.gz";
  const std::string oldEntry = "an older foo-1.0.tar.gz";
  const std::string body = std::string(200000, 'b');
  const std::string digest = sha256(body);
};

std::string httpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server that accepts and never answers, and one that stops in the middle
// of the body, both fail once the limit has passed; the message names the
// request and the timeout.
TEST_F(DownloadE2E, IdleLimitEndsStalledDownloads) {
  const std::string reply = httpReply(body);
  struct Case {
    const char* what;
    StallPlan plan;
    bool inBody;
    const char* reason;
  } cases[] = {
      {"never answers", StallPlan{}, false, "response headers not received within 1 s"},
      {"stops in the body", StallPlan{reply, 4096, std::chrono::milliseconds(0), reply.size() - 1000}, true,
       "no data received for 1 s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeOldEntry();
    StallingServer server(c.plan);
    const std::string url = server.url("/foo-1.0.tar.gz");
    RunResult r = build(url, digest, idleLimit("1"));
    ASSERT_FALSE(r.timedOut);
    const std::string context = c.inBody ? "failed to download file: " : "failed to download " + url + ": ";
    expectFailure(r, context + "Get " + quoted(url) + ": idle timeout: " + c.reason);
    EXPECT_EQ(server.connections(), 1);
    expectOnlyTheOldEntry();
  }
}

// Bytes that are not the body gain no time: a head must be complete within
// the limit however steadily its lines come (the first answer's, a
// redirect's, a proxy's answer to CONNECT), and in the body only its
// decoded bytes count, not chunk framing or trailers. Each of these would
// keep a download going for minutes.
TEST_F(DownloadE2E, IdleLimitCountsOnlyTheBodysBytes) {
  using std::chrono::milliseconds;
  const std::string status = "HTTP/1.1 200 OK\r\n";
  std::string lines;  // a header line every 2.5 s: 100 s in all
  for (int i = 10; i < 50; ++i) lines += "X-Slow-" + std::to_string(i) + ": x\r\n";
  const size_t lineBytes = lines.size() / 40;
  const std::string slowHead = status + lines + httpReply(body).substr(status.size());
  const std::string connected = "HTTP/1.1 200 Connection established\r\n";
  const std::string chunkedHead = status + "Transfer-Encoding: chunked\r\n\r\n";
  // One byte of body per 60 KB of framing, the framing 2000 bytes every
  // 150 ms: a byte of data every 4.5 s, 90 s for the twenty.
  std::string padded = chunkedHead;
  for (int i = 0; i < 20; ++i) padded += "1;pad=" + std::string(60000, 'p') + "\r\nb\r\n";
  padded += "0\r\n\r\n";
  // The whole body, then a trailer line every 2.5 s.
  const std::string trailed = chunkedHead + "5\r\nhello\r\n0\r\n" + lines + "\r\n";

  enum class Route { direct, redirected, proxied };
  struct Case {
    const char* what;
    StallPlan plan;
    Route route;
    bool inBody;
    const char* reason;
  } cases[] = {
      {"header lines", StallPlan{slowHead, lineBytes, milliseconds(2500), std::string::npos, status.size(),
                                 status.size() + lines.size()},
       Route::direct, false, "response headers not received within 3 s"},
      {"a redirect's header lines", StallPlan{slowHead, lineBytes, milliseconds(2500), std::string::npos,
                                              status.size(), status.size() + lines.size()},
       Route::redirected, false, "response headers not received within 3 s"},
      {"a proxy's header lines", StallPlan{connected + lines + "\r\n", lineBytes, milliseconds(2500),
                                           std::string::npos, connected.size()},
       Route::proxied, false, "proxy's response headers not received within 3 s"},
      {"chunk extensions", StallPlan{padded, 2000, milliseconds(150), std::string::npos, chunkedHead.size()},
       Route::direct, true, "no data received for 3 s"},
      {"trailer lines", StallPlan{trailed, lineBytes, milliseconds(2500), std::string::npos,
                                  chunkedHead.size() + 13},
       Route::direct, true, "no data received for 3 s"},
  };
  HttpServer front;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeOldEntry();
    StallingServer server(c.plan);
    RunOptions o = idleLimit("3");
    std::string url = server.url("/foo-1.0.tar.gz");
    std::string requested = url;  // as the failing request names it
    if (c.route == Route::redirected) {
      front.redirect("/foo-1.0.tar.gz", url);
      url = front.url("/foo-1.0.tar.gz");
    } else if (c.route == Route::proxied) {
      // Not a loopback name, so that the proxy is used; it is never reached.
      url = requested = "https://example.invalid/foo-1.0.tar.gz";
      testsupport::writeFile(t.sub("roots.pem"), "");
      o.setEnv.emplace_back("HTTPS_PROXY", server.url(""));
      o.setEnv.emplace_back("SSL_CERT_FILE", t.sub("roots.pem"));
    }
    RunResult r = build(url, digest, o);
    ASSERT_FALSE(r.timedOut);
    const std::string context = c.inBody ? "failed to download file: " : "failed to download " + url + ": ";
    expectFailure(r, context + "Get " + quoted(std::as_const(requested)) + ": idle timeout: " + c.reason);
    EXPECT_EQ(server.connections(), 1);
    expectOnlyTheOldEntry();
  }
}

// The limit is on silence, not on the length of the transfer: bodies that
// trickle in take far longer than the limit and still arrive, and the build
// goes on. Each byte of the body counts as it arrives.
TEST_F(DownloadE2E, IdleLimitLetsASlowButSteadyReplyThrough) {
  testsupport::writeFile(t.sub("src/foo-1.0/README"), "foo\n");
  RunResult tar = testsupport::runProgram("/bin/tar", {"-czf", t.sub("foo-1.0.tar.gz"), "-C", t.sub("src"), "foo-1.0"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  const std::string archive = testsupport::readFile(t.sub("foo-1.0.tar.gz"));
  const std::string reply = httpReply(archive);
  const size_t head = reply.size() - archive.size();
  struct Case {
    const char* what;
    StallPlan plan;
    const char* limit;
  } cases[] = {
      // The head at once, then about 5 s for the body, never more than
      // 0.4 s without a byte.
      {"in twelve pieces", StallPlan{reply, archive.size() / 12 + 1, std::chrono::milliseconds(400), std::string::npos, head},
       "2"},
      // The body's first 20 bytes a byte every 0.25 s: 5 s for them alone.
      // The limit leaves room for a loaded machine that starves the server.
      {"a byte at a time", StallPlan{reply, 1, std::chrono::milliseconds(250), std::string::npos, head, head + 20},
       "2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)testsupport::runProgram("/bin/rm", {"-rf", work});
    StallingServer server(c.plan);
    RunResult r = build(server.url("/foo-1.0.tar.gz"), sha256(archive), idleLimit(c.limit));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Building package foo-1.0...\nPackage foo-1.0 built successfully\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::listDir(cache), std::vector<std::string>{"foo-1.0.tar.gz"});
    EXPECT_EQ(testsupport::readFile(work + "/sources/foo-1.0/foo-1.0/README"), "foo\n");
  }
}

TEST_F(DownloadE2E, IdleLimitVariableMustBeWholeSeconds) {
  HttpServer server;
  for (const char* bad : {"0", "-5", "1.5", "10s", " 5", "1000000000"}) {
    RunResult r = build(server.url("/foo-1.0.tar.gz"), digest, idleLimit(bad));
    expectFailure(r, std::string("invalid PKG_DOWNLOAD_IDLE_TIMEOUT \"") + bad +
                         "\": want a whole number of seconds, at least 1");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// Every way a download can fail once its temporary file exists removes
// that file; the entry already in the cache is never touched.
TEST_F(DownloadE2E, FailedDownloadsLeaveNoTemporaryFile) {
  HttpServer server;
  HttpResponse cut;
  cut.body = body;
  cut.chunkBytes = 4096;
  cut.cutAfter = 8192;
  HttpResponse other;
  other.body = "other bytes";
  HttpResponse badGzip;
  const std::string packed = gzipOf(body);
  badGzip.body = packed.substr(0, packed.size() - 4);
  badGzip.headers.emplace_back("Content-Encoding", "gzip");
  struct Case {
    const char* what;
    HttpResponse response;
    std::string cause;  // how the message begins after the build's own context
  } cases[] = {
      {"checksum mismatch", other, "checksum mismatch: expected " + digest + ", got " + sha256("other bytes")},
      {"short body", cut, "failed to download file: transfer closed with"},
      {"bad gzip", badGzip, "failed to download file: gzip: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeOldEntry();
    server.serve("/foo-1.0.tar.gz", c.response);
    RunResult r = build(server.url("/foo-1.0.tar.gz"), digest);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(reportStart(c.cause), 0), 0u) << r.err;
    expectOnlyTheOldEntry();
  }
}

// A full disk: the cache on a small tmpfs (needs root to mount one).
TEST_F(DownloadE2E, FullDiskLeavesNoTemporaryFile) {
  testsupport::writeFile(cache + "/.keep", "");
  if (::geteuid() != 0 || ::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{cache};
  writeOldEntry();
  HttpServer server;
  server.serve("/foo-1.0.tar.gz", body);
  RunResult r = build(server.url("/foo-1.0.tar.gz"), digest);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(reportStart("failed to download file: write " + cache + "/download-"), 0), 0u) << r.err;
  EXPECT_NE(r.err.find(": no space left on device\n"), std::string::npos) << r.err;
  expectOnlyTheOldEntry();
}

// SIGTERM, SIGINT or SIGHUP while the body arrives, or while pkg waits for
// an answer: the download stops, its temporary file goes, and pkg exits
// with 128 + the signal number.
TEST_F(DownloadE2E, SignalStopsTheDownloadAndRemovesItsFile) {
  const std::string reply = httpReply(body);
  struct Case {
    int sig;
    const char* description;
    bool bodyStarted;
  } cases[] = {
      {SIGTERM, "terminated", true},
      {SIGINT, "interrupt", true},
      {SIGHUP, "hangup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    writeOldEntry();
    // Sends a little of the body every 100 ms: about a minute for all of it.
    StallingServer server(c.bodyStarted ? StallPlan{reply, 400, std::chrono::milliseconds(100)} : StallPlan{});
    RunOptions o;
    bool sawTemp = false;
    o.onStart = [&](pid_t pid) {
      // Wait until the download is under way: its file has bytes, or the
      // request has been accepted.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        if (c.bodyStarted) {
          auto temps = tempFiles(cache);
          if (!temps.empty() && !testsupport::readFile(cache + "/" + temps[0]).empty()) {
            sawTemp = true;
            break;
          }
        } else if (server.connections() > 0) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid, c.sig);
    };
    RunResult r = build(server.url("/foo-1.0.tar.gz"), digest, o);
    EXPECT_EQ(sawTemp, c.bodyStarted);
    expectFailure(r, std::string("interrupted by signal: ") + c.description,
                  128 + c.sig);
    expectOnlyTheOldEntry();
  }
}

}  // namespace

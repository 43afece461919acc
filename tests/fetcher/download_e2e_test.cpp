// Downloads as `pkg build` makes them, through the binary: the idle limit
// on servers that stop talking, and a cache that keeps no "download-" file
// from a failed or stopped download while its existing entry stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
// of the body, both fail once nothing arrived for the limit; the message
// names the request and the timeout.
TEST_F(DownloadE2E, IdleLimitEndsStalledDownloads) {
  const std::string reply = httpReply(body);
  struct Case {
    const char* what;
    StallPlan plan;
    bool inBody;
  } cases[] = {
      {"never answers", StallPlan{}, false},
      {"stops in the body", StallPlan{reply, 4096, std::chrono::milliseconds(0), reply.size() - 1000}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeOldEntry();
    StallingServer server(c.plan);
    const std::string url = server.url("/foo-1.0.tar.gz");
    RunResult r = build(url, digest, idleLimit("1"));
    ASSERT_FALSE(r.timedOut);
    const std::string context = c.inBody ? "failed to download file: " : "failed to download " + url + ": ";
    expectFailure(r, context + "Get " + quoted(url) +
                         ": idle timeout: no data received for 1 s");
    EXPECT_EQ(server.connections(), 1);
    expectOnlyTheOldEntry();
  }
}

// The limit is on silence, not on the length of the transfer: replies that
// trickle in take far longer than the limit and still arrive, and the build
// goes on. Bytes count as they arrive, also inside a header line that is
// not complete yet.
TEST_F(DownloadE2E, IdleLimitLetsASlowButSteadyReplyThrough) {
  testsupport::writeFile(t.sub("src/foo-1.0/README"), "foo\n");
  RunResult tar = testsupport::runProgram("/bin/tar", {"-czf", t.sub("foo-1.0.tar.gz"), "-C", t.sub("src"), "foo-1.0"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  const std::string archive = testsupport::readFile(t.sub("foo-1.0.tar.gz"));
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string slowLine = "X-Slow: 0123456789\r\n";
  const std::string reply = head + slowLine + httpReply(archive).substr(head.size());
  struct Case {
    const char* what;
    StallPlan plan;
    const char* limit;
  } cases[] = {
      // About 5 s in all, never more than 0.4 s without a byte.
      {"in twelve pieces", StallPlan{reply, reply.size() / 12 + 1, std::chrono::milliseconds(400)}, "2"},
      // One header line a byte every 0.25 s: 5 s for the line alone. The
      // limit leaves room for a loaded machine that starves the server.
      {"a byte at a time", StallPlan{reply, 1, std::chrono::milliseconds(250), std::string::npos, head.size(),
                                     head.size() + slowLine.size()},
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

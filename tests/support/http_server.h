// A loopback HTTP(S) server for tests: listens on 127.0.0.1 with an
// ephemeral port in a background thread, answers the paths registered on
// it, and records every request it receives.
//
//   testsupport::HttpServer server;                 // plain HTTP
//   server.serve("/src/foo-1.0.tar.gz", archiveBytes);
//   server.redirect("/old", "/src/foo-1.0.tar.gz");
//   std::string url = server.url("/old");           // http://127.0.0.1:PORT/old
//   ... run the code under test ...
//   EXPECT_EQ(server.requests().size(), 2u);
//
//   auto tls = testsupport::HttpServer::Https();    // HTTPS, certificate made now
//   setenv SSL_CERT_FILE=tls->caFile() in the process under test to trust it
//
// Routes are matched by the exact request target first (path and query,
// as sent: "/get?file=x"), then by the path alone, then by the fallback
// (if any); anything else is answered 404 with an empty body. Routes may be
// added or replaced while the server runs. Bodies are sent with
// Content-Type application/octet-stream, which the server never compresses
// on its own; gzip=true compresses the body and adds Content-Encoding: gzip.
//
// A request whose target is an absolute URI ("GET http://host/x", as a
// client sends to a proxy) is recorded with that target and path, so the
// server can stand in for a forward proxy through setFallback().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 200;
  std::string body;
  HeaderList headers;  // extra response headers, e.g. {"Location", "/x"}
  bool gzip = false;   // send the body gzip-compressed with Content-Encoding: gzip
  // Sends the body (with its full Content-Length) in pieces of chunkBytes,
  // pausing chunkDelay before each; 0 sends it at once.
  size_t chunkBytes = 0;
  std::chrono::milliseconds chunkDelay{0};
  // Closes the connection once this many body bytes are sent, although the
  // Content-Length promised the whole body; -1 sends it all.
  long long cutAfter = -1;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line, query included
  std::string path;    // target without the query, percent escapes decoded
  HeaderList headers;  // as received (names in the client's case), in name order
  bool tls = false;

  bool hasHeader(const std::string& name) const;  // case-insensitive name
  std::string header(const std::string& name) const;  // "" when absent
};

class HttpServer {
 public:
  // Starts a plain HTTP server; throws std::runtime_error when it cannot.
  HttpServer();
  // Starts an HTTPS server whose certificate (for 127.0.0.1 and localhost)
  // is signed by a CA made for it; caFile() holds that CA's certificate.
  static std::unique_ptr<HttpServer> Https();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  bool https() const { return https_; }
  // "http://127.0.0.1:PORT" + path (or "https://...").
  std::string url(const std::string& path) const;
  // PEM file of the CA that signed the HTTPS certificate ("" for HTTP).
  const std::string& caFile() const { return caFile_; }

  // Answers GET target with 200 and body.
  void serve(const std::string& target, std::string body);
  void serve(const std::string& target, HttpResponse response);
  // Answers target with status and a Location header.
  void redirect(const std::string& target, const std::string& location, int status = 302);
  // Called for any request no route matches, on one of the server's
  // threads (so it may run for several requests at once).
  void setFallback(std::function<HttpResponse(const RecordedRequest&)> handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();

  // Stops listening and waits for the server thread; later connections
  // are refused. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(bool https);

  bool https_ = false;
  int port_ = 0;
  std::string caFile_;
  std::string certDir_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// A raw TCP server on 127.0.0.1 for clients that must cope with a peer that
// stops talking or trickles. For each connection, one at a time, it reads
// the request head and sends the first sendBytes of `reply`: the bytes from
// slowFrom to slowTo in pieces of pieceBytes with a pause of pieceDelay
// before each, those before and after at once. Then it holds the connection
// open without a word until the client closes it or the server stops. An
// empty reply is the server that accepts and never answers.
struct StallPlan {
  std::string reply;  // raw bytes: status line, headers, body
  size_t pieceBytes = 1;
  std::chrono::milliseconds pieceDelay{0};
  size_t sendBytes = std::string::npos;
  size_t slowFrom = 0;
  size_t slowTo = std::string::npos;
};

class StallingServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit StallingServer(StallPlan plan);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  // Connections accepted so far.
  int connections() const;
  // Bytes of the reply sent so far, over all connections.
  size_t bytesSent() const;

 private:
  void run();
  // Waits up to d for the stop pipe or for the client (reading and
  // dropping what it sends); false once either means the end.
  bool wait(int conn, std::chrono::milliseconds d);

  StallPlan plan_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  int connections_ = 0;
  size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace testsupport

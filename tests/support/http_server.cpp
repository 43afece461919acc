/*
 * Runs two kinds of local server for download tests, each on a thread of its own. HttpServer wraps
 * httplib: every request goes to Impl::handle, which records it, picks an answer under a mutex and
 * sends it, compressed, in pieces or cut short if asked. StallingServer speaks on raw sockets,
 * because it controls exactly when bytes go out and when the line falls silent. Both bind to a
 * free loopback port in the constructor, so url() works as soon as it returns, and both join their
 * thread before their resources go.
 */
#include "support/http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "base/fs.h"
#include "support/compress.h"

namespace testsupport {

namespace {

// Pseudo-headers the library adds to every request it parses.
bool isLibraryHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The context names the certificate and its issuer, since key identifier values are computed from
// them. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed CA certificate.
X509Ptr makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert) throw std::runtime_error("X509_new failed");
  X509* x = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour in the past tolerates a small clock difference; the end is 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // A self-signed certificate takes its own subject as issuer, so the subject must be filled in
  // before this point.
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  // Comes before the authority identifier, which for a leaf is taken from this extension in the
  // issuer's certificate.
  addExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_authority_key_identifier, "keyid:always");
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    // url() addresses the server by IP, so a client that checks the host needs the IP entry to
    // match.
    addExt(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    throw std::runtime_error("X509_sign failed");
  }
  return cert;
}

void writePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that it runs even after a failed write. Its own result counts too,
  // since buffered data may reach the disk only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// Returns the first match, ignoring case. An absent header and an empty one both give "";
// hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Shared by the test's thread and the server's threads. mu guards routes, fallback and requests;
// tls is set before the server starts and not changed after.
struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  mutable std::mutex mu;
  std::map<std::string, HttpResponse> routes;
  std::function<HttpResponse(const RecordedRequest&)> fallback;
  std::vector<RecordedRequest> requests;
  bool tls = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    rec.tls = tls;
    for (const auto& [k, v] : req.headers) {
      if (!isLibraryHeader(k)) rec.headers.emplace_back(k, v);
    }
    HttpResponse answer;
    std::function<HttpResponse(const RecordedRequest&)> fb;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(rec);
      // The full target is tried before the bare path: "/a?x=1" looks for a route of that name,
      // then for "/a". After that comes the fallback, and without one a 404.
      auto it = routes.find(req.target);
      if (it == routes.end()) it = routes.find(req.path);
      if (it != routes.end()) {
        answer = it->second;
      } else if (fallback) {
        // Copied here and called once the lock is released, so a fallback may itself call
        // requests() or serve() without a deadlock.
        fb = fallback;
      } else {
        answer.status = 404;
      }
    }
    if (fb) answer = fb(rec);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // Compression comes first, so chunkBytes and cutAfter count compressed bytes when gzip is on.
    std::string body = answer.gzip ? gzipOf(answer.body, 1) : std::move(answer.body);
    if (answer.gzip) res.set_header("Content-Encoding", "gzip");
    if (answer.chunkBytes == 0 && answer.cutAfter < 0) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    size_t chunk = answer.chunkBytes == 0 ? body.size() : answer.chunkBytes;
    // A negative cutAfter means no cut, while 0 drops the connection before the first body byte.
    size_t limit = answer.cutAfter < 0 ? body.size() : std::min(body.size(), static_cast<size_t>(answer.cutAfter));
    auto delay = answer.chunkDelay;
    auto shared = std::make_shared<std::string>(std::move(body));
    // The full size is declared even when the body will be cut, so the client can see that bytes
    // are missing. With 10 bytes, chunks of 4 and a cut after 6, the calls send 4 and 2 bytes,
    // then fail at offset 6. The body is held by a shared pointer because the provider runs after
    // this method has returned.
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [shared, chunk, limit, delay](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= limit) return false;  // drops the connection
                               if (delay.count() > 0) std::this_thread::sleep_for(delay);
                               size_t n = std::min(chunk, limit - offset);
                               return sink.write(shared->data() + offset, n);
                             });
  }
};

HttpServer::HttpServer() : HttpServer(false) {}

std::unique_ptr<HttpServer> HttpServer::Https() { return std::unique_ptr<HttpServer>(new HttpServer(true)); }

HttpServer::HttpServer(bool https) : https_(https), impl_(std::make_unique<Impl>()) {
  impl_->tls = https;
  if (https) {
    auto dir = base::makeTempDir(base::tempDirRoot(), "httpserver-");
    if (!dir) throw std::runtime_error(dir.error().message());
    certDir_ = *dir;
    PkeyPtr caKey(EVP_EC_gen("P-256"));
    PkeyPtr leafKey(EVP_EC_gen("P-256"));
    if (!caKey || !leafKey) throw std::runtime_error("EVP_EC_gen failed");
    // The CA comes first because its key signs the leaf. Just the CA certificate is written out,
    // for clients to trust; the private keys stay in memory.
    X509Ptr ca = makeCert(caKey.get(), "pkg test CA", 1, nullptr, nullptr);
    X509Ptr leaf = makeCert(leafKey.get(), "127.0.0.1", 2, ca.get(), caKey.get());
    caFile_ = certDir_ + "/ca.pem";
    writePem(caFile_, ca.get());
    // The server keeps its own references to the certificate and key.
    impl_->server = std::make_unique<httplib::SSLServer>(leaf.get(), leafKey.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("http server: invalid setup");
  Impl* impl = impl_.get();
  // Answering Handled here bypasses httplib's own routing, so one function sees requests of
  // whatever method or path. The raw pointer holds because the destructor joins the thread before
  // impl_ is destroyed.
  impl_->server->set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Binding is separate from listening so that the port is known before the thread starts.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("http server: cannot bind 127.0.0.1");
  httplib::Server* srv = impl_->server.get();
  thread_ = std::thread([srv] { srv->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!srv->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread would end the process, so the thread is joined here.
      stop();
      throw std::runtime_error("http server: did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() {
  stop();
  if (!certDir_.empty()) (void)base::removeAll(certDir_);
}

std::string HttpServer::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::serve(const std::string& target, std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  serve(target, std::move(r));
}

void HttpServer::serve(const std::string& target, HttpResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[target] = std::move(response);
}

void HttpServer::redirect(const std::string& target, const std::string& location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  serve(target, std::move(r));
}

void HttpServer::setFallback(std::function<HttpResponse(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t HttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

void HttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

// May be called more than once: the thread is joined only while it is joinable, so the destructor
// can follow an explicit stop().
void HttpServer::stop() {
  if (impl_ && impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

StallingServer::StallingServer(StallPlan plan) : plan_(std::move(plan)) {
  // A piece of zero bytes would leave the offset in run() where it is and loop forever.
  if (plan_.pieceBytes == 0) plan_.pieceBytes = 1;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the system picks a free one and getsockname reads it back. The
  // calls run in this order and stop at the first failure.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("stalling server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

StallingServer::~StallingServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  // The byte written above wakes whichever poll the thread is in, as each one watches the pipe.
  // The descriptors are closed after the join, when the thread no longer uses them.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string StallingServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int StallingServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// Counts bytes handed to the socket, which the client may not have read yet.
size_t StallingServer::bytesSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

// Pauses for d while watching the connection. True means the time ran out; false means a stop, a
// poll error or a client that closed. A negative d sets no time limit, so the call can then end
// only with false.
bool StallingServer::wait(int conn, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {conn, POLLIN, 0}};
    // The time left is worked out anew each round, so data arriving from the client does not
    // lengthen the pause. It is clamped at 0 because a negative timeout would make poll wait
    // forever.
    const int n = ::poll(fds, 2, d.count() < 0 ? -1 : static_cast<int>(std::max<long long>(0, left.count())));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && fds[0].revents != 0) return false;
    if (n > 0 && fds[1].revents != 0) {
      // Incoming bytes are read and dropped; left in the socket, they would make poll return at
      // once on each round.
      char buf[4096];
      if (::recv(conn, buf, sizeof buf, 0) <= 0) return false;  // the client went away
      continue;
    }
    if (d.count() >= 0 && std::chrono::steady_clock::now() >= until) return true;
  }
}

// Serves one connection at a time: a second client waits in the listen queue until the first is
// finished.
void StallingServer::run() {
  for (;;) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++connections_;
    }
    // The request head first, so that the client is waiting for the answer.
    std::string head;
    bool open = true;
    while (open && head.find("\r\n\r\n") == std::string::npos) {
      pollfd in[2] = {{stopPipe_[0], POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(in, 2, -1) < 0 && errno != EINTR) open = false;
      if (in[0].revents != 0) open = false;
      if (open && in[1].revents != 0) {
        char buf[4096];
        const ssize_t k = ::recv(conn, buf, sizeof buf, 0);
        if (k <= 0) open = false;
        if (k > 0) head.append(buf, static_cast<size_t>(k));
      }
    }
    const size_t total = std::min(plan_.sendBytes, plan_.reply.size());
    // Both ends of the slow range are clamped to what will be sent, and a slowTo below slowFrom
    // gives an empty range. With 80 bytes to send, a range of 20 to 50 and pieces of 15, it sends
    // 20 at once, 15 and 15 each after a delay, then the last 30.
    const size_t slowFrom = std::min(plan_.slowFrom, total);
    const size_t slowTo = std::max(slowFrom, std::min(plan_.slowTo, total));
    for (size_t off = 0; open && off < total;) {
      const bool slow = off >= slowFrom && off < slowTo;
      const size_t n = slow ? std::min(plan_.pieceBytes, slowTo - off) : (off < slowFrom ? slowFrom : total) - off;
      if (slow && plan_.pieceDelay.count() > 0) open = wait(conn, plan_.pieceDelay);
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // would end the test process. A short send ends the reply as well.
      if (open && ::send(conn, plan_.reply.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) open = false;
      if (open) {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ += n;
      }
      off += n;
    }
    // Holds the line open and silent until the client leaves or the server stops. With sendBytes
    // below the reply's size, this is where the client is left waiting for the rest.
    if (open) wait(conn, std::chrono::milliseconds(-1));
    ::close(conn);
    // The stop pipe stays readable once written, so the loop ends next.
  }
}

}  // namespace testsupport

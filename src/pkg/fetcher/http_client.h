// One HTTP(S) GET with the fetcher's client settings: http and https only,
// HTTP/2 over TLS when offered, the request headers Host, User-Agent,
// Accept-Encoding: gzip (and Basic authorization for user information in
// the URL), gzip content decoded, redirects followed by our own loop (at
// most 10 requests), proxies chosen from the environment by proxy.h, TLS
// always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace pkg::fetcher {

// Receives the final response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once, after the final response's headers and before any byte
  // of its body; an error stops the transfer with the body unread.
  virtual base::Status begin(int status) = 0;
  // The decoded body, in pieces of at most 32 KiB; an error stops the
  // transfer.
  virtual base::Status write(const char* data, size_t n) = 0;
};

struct ClientSettings {
  // Connection set-up (name resolution included), and the TLS handshake
  // after it.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
  // Once a connection stands: the time each response head (a proxy's
  // answer to CONNECT too) may take to arrive whole, and after the head
  // how long the body may go without a byte of its decoded data. The
  // transfer as a whole has no deadline.
  std::chrono::milliseconds idleTimeout{60000};
  // Reads an environment variable, "" when unset: the proxy variables,
  // REQUEST_METHOD, SSL_CERT_FILE and SSL_CERT_DIR. Null: the process's.
  std::function<std::string(const std::string&)> env;
  // Where the progress display goes; -1 for none.
  int progressFd = -1;
};

struct GetFailure {
  enum class Stage {
    request,  // no final response: `parse "URL": reason` or `Get "URL": reason`
    sink,     // the sink's own error, or the interruption by a signal, unchanged
    body,     // reading the body failed after begin()
  };
  Stage stage;
  base::Error error;
};

// Returns nothing when the final response was handed to sink completely.
// A signal recorded by base::interrupt stops the transfer within about a
// second (the caller holds a Guard).
std::optional<GetFailure> httpGet(const std::string& url, ResponseSink& sink, const ClientSettings& settings = {});

// A URL as the client reads it before any connection: the scheme, host and
// port it would reach and the URL it would request.
struct RequestTarget {
  std::string scheme, host, port, url;
  std::string referer;  // what a request after this one names as its Referer
};
// The error is the one httpGet returns for the URL.
base::Result<RequestTarget> parseRequestUrl(const std::string& url);
// A redirect's Location resolved against the URL that answered it.
base::Result<RequestTarget> resolveRedirect(const std::string& from, const std::string& location);

// The User-Agent header's value.
std::string userAgent();

}  // namespace pkg::fetcher

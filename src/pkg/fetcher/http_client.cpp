#include "pkg/fetcher/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/fetcher/ca.h"
#include "pkg/fetcher/progress.h"
#include "pkg/fetcher/proxy.h"
#include "pkg/fetcher/redact.h"

#ifndef PKG_VERSION
#define PKG_VERSION "0.1"
#endif

namespace pkg::fetcher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
constexpr long kChunkSize = 32 * 1024;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, CurlFree>;
using CurlStr = std::unique_ptr<char, CurlFree>;

using base::lower;
using base::lowerFirst;

// A header field's value: HTTP's optional white space (space, tab) before
// it, any ASCII white space after it.
std::string_view fieldValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return base::trimRight(s);
}

base::Error getError(std::string_view url, std::string_view reason) {
  return base::Error("Get " + base::quote(redactUrl(url)) + ": " + std::string(reason));
}

base::Error parseError(std::string_view url, std::string_view reason) {
  return base::Error("parse " + base::quote(redactUrl(url)) + ": " + std::string(reason));
}

std::string urlReason(CURLUcode rc) { return lowerFirst(curl_url_strerror(rc)); }

// The scheme of a URL text, lower-cased: "" when there is none.
base::Result<std::string> schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return parseError(url, "missing protocol scheme");
      return lower(url.substr(0, i));
    }
    break;
  }
  return std::string();
}

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK) return "";
  CurlStr owned(out);
  return std::string(out);
}

// A parsed URL that the client may request.
struct Target {
  CurlUrlPtr url;
  std::string text;    // as messages name it
  std::string scheme;  // "http" or "https"
};

base::Result<Target> checkScheme(CurlUrlPtr url, std::string text, const std::string& scheme) {
  if (scheme != "http" && scheme != "https") {
    return getError(text, "unsupported protocol scheme " + base::quote(scheme));
  }
  return Target{std::move(url), std::move(text), scheme};
}

// libcurl takes "http:/h/p" and "http:///h/p" to name the host h; such a URL
// names no host at all.
bool namesNoHost(std::string_view text, size_t schemeLength) {
  std::string_view rest = text.substr(schemeLength + 1);
  return rest.substr(0, 2) != "//" || rest.substr(2, 1) == "/";
}

base::Error noHost(std::string_view text) { return getError(text, "no host in request URL"); }

base::Result<Target> parseTarget(const std::string& text) {
  auto scheme = schemeOf(text);
  if (!scheme) return scheme.error();
  if (*scheme != "http" && *scheme != "https") return checkScheme(nullptr, text, *scheme);
  if (namesNoHost(text, scheme->size())) return noHost(text);
  CurlUrlPtr u(curl_url());
  if (!u) return parseError(text, "out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return parseError(text, urlReason(rc));
  }
  return checkScheme(std::move(u), text, *scheme);
}

// The Location of a redirect, resolved against the URL that answered it.
base::Result<Target> resolveLocation(const Target& from, const std::string& location) {
  if (auto scheme = schemeOf(location); scheme && !scheme->empty() && namesNoHost(location, scheme->size())) {
    return noHost(location);
  }
  CurlUrlPtr u(curl_url_dup(from.url.get()));
  if (!u) return getError(location, "out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return getError(location,
                    "failed to parse Location header " + base::quote(redactUrl(location)) + ": " + urlReason(rc));
  }
  std::string text = part(u.get(), CURLUPART_URL);
  std::string scheme = lower(part(u.get(), CURLUPART_SCHEME));
  return checkScheme(std::move(u), std::move(text), scheme);
}

// The previous URL as a Referer shows it: no user information, no fragment.
std::string refererFor(const Target& from) {
  CurlUrlPtr u(curl_url_dup(from.url.get()));
  if (!u) return "";
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return part(u.get(), CURLUPART_URL);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request of the chain, shared with the callbacks.
struct Exchange {
  CURL* curl = nullptr;
  ResponseSink* sink = nullptr;
  ProgressDisplay* progress = nullptr;
  const ClientSettings* settings = nullptr;
  Clock::time_point start;

  int status = 0;
  std::string location;
  bool haveLocation = false;
  std::string contentEncoding;
  bool haveContentEncoding = false;
  bool begun = false;  // the final response reached the sink
  std::unique_ptr<unpack::codecs::GzipPush> gunzip;  // the final response is gzip-encoded
  std::optional<std::string> redirectTo;
  std::optional<base::Error> sinkError;
  std::optional<base::Error> bodyError;
  std::optional<std::string> timeout;
  std::optional<int> interrupted;  // the signal that stopped the transfer
  std::optional<Clock::time_point> tlsStart;  // the latest TLS handshake began
  bool viaProxy = false;
  // When a connection was first seen standing before the set-up was done:
  // from then on a proxy's answer to CONNECT is awaited.
  std::optional<Clock::time_point> standing;
  // The set-up was done and the request went out: its head is awaited.
  std::optional<Clock::time_point> headStart;
  // When a byte of the body, as decoded, last reached the sink (or the
  // head ended). Framing, padding and trailers do not count.
  std::optional<Clock::time_point> lastBodyByte;
  std::vector<curl_socket_t> sockets;  // open for this transfer

  // Passes decoded body bytes on; the sink's failure is kept apart from
  // the body's own.
  base::Status deliver(const char* d, size_t m) {
    if (m > 0) lastBodyByte = Clock::now();
    base::Status st = sink->write(d, m);
    if (!st) sinkError = st.error();
    return st;
  }

  // Returns false to stop the transfer.
  bool beginFinal(int code) {
    begun = true;
    lastBodyByte = Clock::now();
    if (haveContentEncoding && strcasecmp(contentEncoding.c_str(), "gzip") == 0) gunzip = std::make_unique<unpack::codecs::GzipPush>();
    base::Status st = sink->begin(code);
    if (!st) sinkError = st.error();
    return st.ok();
  }
};

int parseStatus(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->begun) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    ex->status = parseStatus(line);
    ex->location.clear();
    ex->haveLocation = false;
    ex->contentEncoding.clear();
    ex->haveContentEncoding = false;
  } else if (line.empty()) {
    if (ex->status >= 100 && ex->status < 200) return n;  // informational; the real answer follows
    if (isRedirect(ex->status) && ex->haveLocation && !ex->location.empty()) {
      ex->redirectTo = ex->location;
      return 0;  // the redirect's body is not wanted
    }
    if (!ex->beginFinal(ex->status)) return 0;
  } else if (size_t colon = line.find(':'); colon == 8 && !ex->haveLocation &&
                                            strncasecmp(line.data(), "location", 8) == 0) {
    ex->location = std::string(fieldValue(line.substr(colon + 1)));
    ex->haveLocation = true;
  } else if (colon == 16 && !ex->haveContentEncoding && strncasecmp(line.data(), "content-encoding", 16) == 0) {
    ex->contentEncoding = std::string(fieldValue(line.substr(colon + 1)));
    ex->haveContentEncoding = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->begun) {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (!ex->beginFinal(static_cast<int>(code))) return 0;
  }
  if (n == 0) return 0;
  base::Status st = ex->gunzip ? ex->gunzip->feed(data, n, [ex](const char* d, size_t m) { return ex->deliver(d, m); })
                               : ex->deliver(data, n);
  if (!st) {
    if (!ex->sinkError) ex->bodyError = st.error();
    return 0;
  }
  return n;
}

// libcurl creates the TLS context of a connection once the connection
// below it stands: the handshake starts now.
CURLcode onTlsStart(CURL*, void*, void* user) {
  static_cast<Exchange*>(user)->tlsStart = Clock::now();
  return CURLE_OK;
}

// Whether one of the transfer's connections has reached its peer.
bool connectionStands(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t sock : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// libcurl's sockets for the transfer, made and closed here so that it can
// be told when one has reached its peer.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(user)->sockets.push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Exchange*>(user)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return ::close(fd);
}

// The idle limit, once a connection stands: the head of each response
// (a proxy's answer to CONNECT, then the server's, informational answers
// included) must be complete within it, and after the head the body may
// go no longer without a decoded byte. A server that trickles header
// lines, padding or chunk framing gains no time by it. libcurl calls the
// progress callback about once a second while nothing happens, so a limit
// is noticed at most a second late, never early.
bool idleTooLong(Exchange* ex, Clock::time_point now, bool setUp) {
  const auto limit = ex->settings->idleTimeout;
  if (!setUp) {
    if (!ex->standing) ex->standing = now;
    if (now - *ex->standing < limit) return false;
    ex->timeout = std::string(ex->viaProxy ? "idle timeout: proxy's" : "idle timeout:") +
                  " response headers not received within " + durationText(limit);
    return true;
  }
  if (!ex->begun) {
    if (!ex->headStart) {
      // The connect time is that of the first connection, not of the set-up's end.
      curl_off_t sentUs = 0;
      curl_easy_getinfo(ex->curl, CURLINFO_PRETRANSFER_TIME_T, &sentUs);
      ex->headStart = sentUs > 0 ? ex->start + std::chrono::microseconds(sentUs) : now;
    }
    if (now - *ex->headStart < limit) return false;
    ex->timeout = "idle timeout: response headers not received within " + durationText(limit);
    return true;
  }
  if (now - ex->lastBodyByte.value_or(now) < limit) return false;
  ex->timeout = "idle timeout: no data received for " + durationText(limit);
  return true;
}

// Enforces the separate limits for connecting and for the TLS handshake,
// which libcurl's one connect timeout cannot tell apart, the idle limit,
// and a pending signal. libcurl records the connect time only once the
// whole set-up, TLS and a proxy's tunnel included, is done.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (int sig = base::interrupt::pending(); sig != 0) {
    ex->interrupted = sig;
    return 1;
  }
  auto now = Clock::now();
  curl_off_t connectUs = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_CONNECT_TIME_T, &connectUs);
  if (connectUs == 0) {
    if (ex->tlsStart) {
      if (now - *ex->tlsStart > ex->settings->tlsTimeout) {
        ex->timeout = "TLS handshake timed out after " + durationText(ex->settings->tlsTimeout);
        return 1;
      }
    } else if (now - ex->start > ex->settings->connectTimeout) {
      ex->timeout = "connection timed out after " + durationText(ex->settings->connectTimeout);
      return 1;
    } else if (connectionStands(ex->sockets) && idleTooLong(ex, now, false)) {
      return 1;
    }
  } else if (idleTooLong(ex, now, true)) {
    return 1;
  }
  if (ex->begun) ex->progress->update(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal), now);
  return 0;
}

struct Outcome {
  std::optional<GetFailure> failure;
  std::optional<std::string> redirectTo;
};

Outcome failed(GetFailure::Stage stage, base::Error error) {
  return Outcome{GetFailure{stage, std::move(error)}, std::nullopt};
}

Outcome requestFailed(const Target& target, std::string_view reason) {
  return failed(GetFailure::Stage::request, getError(target.text, reason));
}

// What the handle's options point to, kept for as long as the handle.
struct Options {
  std::string url;
  std::string agent;
  std::string referer;
  std::string proxy;
  std::string caFile;
  std::string caDir;
  SlistPtr headers;
  SlistPtr proxyHeaders;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// The GET and what goes out with it. Only Host, User-Agent and
// Accept-Encoding go out (and Authorization, Referer when they apply):
// curl's Accept and Proxy-Connection are removed. Accept-Encoding is ours,
// so that libcurl decodes no content itself. False when out of memory.
bool setRequest(CURL* c, Options& o) {
  o.headers.reset(curl_slist_append(nullptr, "Accept:"));
  if (o.headers) curl_slist_append(o.headers.get(), "Proxy-Connection:");
  if (o.headers) curl_slist_append(o.headers.get(), "Accept-Encoding: gzip");
  o.proxyHeaders.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
  if (!o.headers || !o.proxyHeaders) return false;
  curl_easy_setopt(c, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_USERAGENT, o.agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, o.headers.get());
  curl_easy_setopt(c, CURLOPT_PROXYHEADER, o.proxyHeaders.get());
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  if (!o.referer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, o.referer.c_str());
  return true;
}

// The way there and the checks of the peers on it.
void setRoute(CURL* c, const Options& o) {
  // Set explicitly so that libcurl never reads the proxy variables itself.
  curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Always set, so that libcurl's built-in default adds no roots of its own.
  const char* caFile = o.caFile.empty() ? nullptr : o.caFile.c_str();
  const char* caDir = o.caDir.empty() ? nullptr : o.caDir.c_str();
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, caFile);
  curl_easy_setopt(c, CURLOPT_CAPATH, caDir);
  curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, caDir);
}

// The limits, and the callbacks that see the transfer through ex.
void setCallbacks(CURL* c, Options& o, const ClientSettings& settings, Exchange& ex) {
  // libcurl's own bound covers connecting and the handshake together; the
  // progress callback holds each to its own limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((settings.connectTimeout + settings.tlsTimeout).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kChunkSize);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, o.errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ex);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
}

// A response without a failure so far: the sink is told of it even when it
// had no body, and a gzip body's end is checked.
Outcome finishResponse(Exchange& ex) {
  if (!ex.begun) {
    long code = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
    if (!ex.beginFinal(static_cast<int>(code))) return failed(GetFailure::Stage::sink, *ex.sinkError);
  }
  if (ex.gunzip) {
    if (auto st = ex.gunzip->finish([&ex](const char* d, size_t m) { return ex.deliver(d, m); }); !st) {
      if (ex.sinkError) return failed(GetFailure::Stage::sink, *ex.sinkError);
      return failed(GetFailure::Stage::body, st.error());
    }
  }
  return Outcome{};
}

// How the transfer ended, in order of precedence: a signal, the sink's
// failure, a redirect, the body's failure, libcurl's, or the response.
Outcome sortOutcome(CURLcode rc, Exchange& ex, const Target& target, const char* errbuf) {
  if (ex.interrupted) return failed(GetFailure::Stage::sink, base::interrupt::errorFor(*ex.interrupted));
  if (ex.sinkError) return failed(GetFailure::Stage::sink, *ex.sinkError);
  if (ex.redirectTo) return Outcome{std::nullopt, ex.redirectTo};
  if (ex.bodyError) return failed(GetFailure::Stage::body, *ex.bodyError);
  if (rc != CURLE_OK) {
    std::string why = ex.timeout ? *ex.timeout : base::lowerFirst(std::string(base::trimRight(errbuf[0] ? errbuf : curl_easy_strerror(rc))));
    if (ex.begun) {
      // A stall in the body names the request, as one before the answer does.
      return failed(GetFailure::Stage::body, ex.timeout ? getError(target.text, why) : base::Error(why));
    }
    return requestFailed(target, why);
  }
  return finishResponse(ex);
}

Outcome request(const Target& target, const std::string& referer, ResponseSink& sink,
                const ClientSettings& settings, const std::function<std::string(const std::string&)>& env,
                ProgressDisplay& progress) {
  std::string host = part(target.url.get(), CURLUPART_HOST);
  std::string port = part(target.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto proxy = proxyFor(ProxyEnv::fromLookup(env), target.scheme, lower(host), port);
  if (!proxy) return requestFailed(target, proxy.error().message());

  // Declared before the handle, so that they outlive it: its clean-up
  // closes sockets through ex.
  Exchange ex;
  Options o;
  CurlPtr curl(curl_easy_init());
  if (!curl) return requestFailed(target, "cannot start the HTTP client");
  CURL* c = curl.get();
  o.url = part(target.url.get(), CURLUPART_URL);
  o.agent = userAgent();
  o.referer = referer;
  o.proxy = *proxy;
  auto roots = findCaRoots(env);
  if (roots) {
    o.caFile = roots->file;
    o.caDir = roots->dir;
  } else if (target.scheme == "https" || strncasecmp(o.proxy.c_str(), "https://", 8) == 0) {
    return requestFailed(target, roots.error().message());
  }
  if (!setRequest(c, o)) return requestFailed(target, "out of memory");
  setRoute(c, o);
  ex.curl = c;
  ex.sink = &sink;
  ex.progress = &progress;
  ex.settings = &settings;
  ex.viaProxy = !o.proxy.empty();
  setCallbacks(c, o, settings, ex);

  ex.start = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  return sortOutcome(rc, ex, target, o.errbuf);
}

}  // namespace

std::string userAgent() { return "pkg/" PKG_VERSION; }

namespace {

RequestTarget describe(const Target& t) {
  return RequestTarget{t.scheme, part(t.url.get(), CURLUPART_HOST), part(t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
                       part(t.url.get(), CURLUPART_URL), refererFor(t)};
}

}  // namespace

base::Result<RequestTarget> parseRequestUrl(const std::string& url) {
  auto t = parseTarget(url);
  if (!t) return t.error();
  return describe(*t);
}

base::Result<RequestTarget> resolveRedirect(const std::string& from, const std::string& location) {
  auto base = parseTarget(from);
  if (!base) return base.error();
  auto t = resolveLocation(*base, location);
  if (!t) return t.error();
  return describe(*t);
}

std::optional<GetFailure> httpGet(const std::string& url, ResponseSink& sink, const ClientSettings& settings) {
  std::function<std::string(const std::string&)> env = settings.env;
  if (!env) {
    env = [](const std::string& name) { return base::env(name.c_str()); };
  }
  auto first = parseTarget(url);
  if (!first) return GetFailure{GetFailure::Stage::request, first.error()};
  Target current = std::move(*first);
  ProgressDisplay progress(settings.progressFd);
  std::string referer;
  for (int made = 1;; ++made) {
    Outcome out = request(current, referer, sink, settings, env, progress);
    if (!out.redirectTo) return out.failure;
    const std::string& location = *out.redirectTo;
    if (made >= kMaxRequests) {
      return GetFailure{GetFailure::Stage::request,
                        getError(location, "stopped after " + std::to_string(kMaxRequests) + " redirects")};
    }
    auto next = resolveLocation(current, location);
    if (!next) return GetFailure{GetFailure::Stage::request, next.error()};
    referer = current.scheme == "https" && next->scheme == "http" ? "" : refererFor(current);
    current = std::move(*next);
  }
}

}  // namespace pkg::fetcher

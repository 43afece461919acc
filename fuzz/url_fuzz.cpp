// URL handling over fields split at NUL bytes: URL, redirect Location,
// NO_PROXY list, host, port, password.
// - the cache file name rule: never empty for a URL that is not, the URL's
//   last element, no "/" unless the URL is all slashes;
// - redaction: on a URL built around the password field the redacted text
//   does not depend on the password, which shows neither in the client's
//   errors nor in the Referer it would send; and as libcurl reads any URL,
//   after redaction it finds no password but "xxxxx";
// - the client's URL reading and redirect resolution;
// - the NO_PROXY matcher and the proxy choice.
#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "pkg/fetcher/cache.h"
#include "pkg/fetcher/http_client.h"
#include "pkg/fetcher/proxy.h"
#include "pkg/fetcher/redact.h"
#include "support.h"

namespace {

using namespace pkg::fetcher;

void checkCacheName(const std::string& url) {
  if (url.empty()) return;
  const std::string name = cacheFileName(url);
  if (name.empty()) fuzz::fail("empty cache name", url);
  size_t end = url.find_last_not_of('/');
  if (end == std::string::npos) {
    if (name != "/") fuzz::fail("all-slash URL", url);
    return;
  }
  const std::string_view trimmed = std::string_view(url).substr(0, end + 1);
  if (name.find('/') != std::string::npos) fuzz::fail("slash in cache name", url);
  if (trimmed.size() < name.size() || trimmed.substr(trimmed.size() - name.size()) != name ||
      (trimmed.size() > name.size() && trimmed[trimmed.size() - name.size() - 1] != '/'))
    fuzz::fail("cache name is not the last element", url);
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The password libcurl finds in a URL, if any.
std::optional<std::string> curlPassword(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* p = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

void checkRedaction(const std::string& url) {
  const std::string red = redactUrl(url);
  if (curlPassword(url).has_value()) {
    auto after = curlPassword(red);
    if (after.has_value() && *after != "xxxxx") fuzz::fail("libcurl still finds a password", url + "\n" + red);
  }
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A password a message cannot hold by chance: letters and digits, with an
// upper-case letter and a digit among them (the fixed texts of messages
// are lower-case words).
bool distinctive(std::string_view s) {
  bool upper = false, digit = false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) return false;
    upper |= std::isupper(u) != 0;
    digit |= std::isdigit(u) != 0;
  }
  return s.size() >= 6 && upper && digit;
}

// A URL with the password in its user information: the redacted text does
// not depend on the password, and a distinctive password shows nowhere the
// user can see it (the client's errors, the Referer it sends).
void checkSecret(const std::string& scheme, const std::string& user, const std::string& secret, const std::string& rest) {
  if (secret.find_first_of("/?#") != std::string::npos) return;
  if (user.find_first_of(":/?#@") != std::string::npos || scheme.find_first_of(":/?#@") != std::string::npos) return;
  const std::string head = scheme + "://" + user + ":";
  const std::string url = head + secret + "@" + rest;
  if (redactUrl(url) != redactUrl(head + "pw@" + rest)) fuzz::fail("redacted text depends on the password", url);
  if (!distinctive(secret) || contains(head + rest, secret)) return;
  auto t = parseRequestUrl(url);
  if (!t) {
    if (contains(t.error().message(), secret)) fuzz::fail("password in the client's error", url);
  } else if (contains(t->referer, secret)) {
    fuzz::fail("password in the Referer", url);
  }
  auto r = resolveRedirect("http://h/", url);
  if (!r && contains(r.error().message(), secret)) fuzz::fail("password in a redirect error", url);
}

void checkClient(const std::string& url, const std::string& location) {
  auto t = parseRequestUrl(url);
  if (t) {
    if (t->scheme != "http" && t->scheme != "https") fuzz::fail("scheme the client does not speak", url);
    auto r = resolveRedirect(url, location);
    if (r && r->scheme != "http" && r->scheme != "https") fuzz::fail("redirect to a scheme the client does not speak");
  } else if (t.error().message().empty()) {
    fuzz::fail("empty error");
  }
}

void checkProxy(const std::string& list, const std::string& host, const std::string& port, const std::string& url) {
  NoProxy np(list);
  const bool direct = np.matches(host, port);
  ProxyEnv env;
  env.httpProxy = url;
  env.httpsProxy = url;
  env.noProxy = list;
  env.cgi = port.size() % 2 == 1;
  for (const char* scheme : {"http", "https"}) {
    auto p = proxyFor(env, scheme, host, port);
    if (p && direct && !p->empty()) fuzz::fail("a NO_PROXY host got a proxy", list + "\n" + host + ":" + port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), std::string_view("\0", 1));
  f.resize(std::max<size_t>(f.size(), 6));
  const std::string& url = f[0];
  checkCacheName(url);
  checkRedaction(url);
  checkRedaction(f[1]);
  checkClient(url, f[1]);
  checkProxy(f[2], f[3], f[4], url);
  const size_t sep = f[3].find("://");
  if (sep != std::string::npos) checkSecret(f[3].substr(0, sep), f[4], f[5], f[3].substr(sep + 3));
  else checkSecret("http", f[4], f[5], f[3]);
  return 0;
}

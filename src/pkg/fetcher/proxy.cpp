#include "pkg/fetcher/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "pkg/fetcher/redact.h"

namespace pkg::fetcher {

namespace {

using base::lower;

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "host:port", "[v6]:port", "[v6]", or a bare host or IPv6 address.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      host = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
      return;
    }
  }
  if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
}

bool portMatches(const std::string& rulePort, std::string_view port) { return rulePort.empty() || rulePort == port; }

}  // namespace

ProxyEnv ProxyEnv::fromLookup(const std::function<std::string(const std::string&)>& lookup) {
  auto either = [&](const char* upper, const char* lowerName) {
    std::string v = lookup(upper);
    return v.empty() ? lookup(lowerName) : v;
  };
  ProxyEnv env;
  env.httpProxy = either("HTTP_PROXY", "http_proxy");
  env.httpsProxy = either("HTTPS_PROXY", "https_proxy");
  env.noProxy = either("NO_PROXY", "no_proxy");
  env.cgi = !lookup("REQUEST_METHOD").empty();
  return env;
}

std::optional<NoProxy::Addr> NoProxy::parseIp(std::string_view text) {
  std::string s(stripBrackets(text));
  Addr a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

NoProxy::NoProxy(std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = lower(base::trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    // CIDR range.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      auto addr = parseIp(std::string_view(entry).substr(0, slash));
      bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                    std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (addr && digits) {
        bool v4 = entry.find(':') == std::string::npos;
        int bits = std::atoi(std::string(bitsText).c_str());
        if (bits <= (v4 ? 32 : 128)) ips_.push_back({*addr, v4 ? bits + 96 : bits, ""});
      }
      continue;
    }
    std::string_view host, port;
    splitHostPort(entry, host, port);
    if (host.empty()) continue;
    if (auto addr = parseIp(host)) {
      ips_.push_back({*addr, -1, std::string(port)});
      continue;
    }
    std::string suffix(host);
    if (suffix.rfind("*.", 0) == 0) suffix.erase(0, 1);
    bool bare = suffix.front() != '.';
    if (bare) suffix.insert(0, ".");
    domains_.push_back({suffix, bare, std::string(port)});
  }
}

bool NoProxy::matches(std::string_view hostIn, std::string_view port) const {
  if (all_) return true;
  std::string host = lower(stripBrackets(hostIn));
  if (auto addr = parseIp(host)) {
    for (const auto& r : ips_) {
      bool in;
      if (r.prefixBits < 0) {
        in = r.addr == *addr;
      } else {
        in = true;
        for (int bit = 0; bit < r.prefixBits && in; ++bit) {
          uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
          in = (r.addr[bit / 8] & mask) == ((*addr)[bit / 8] & mask);
        }
      }
      // A CIDR range names no port.
      if (in && portMatches(r.port, port)) return true;
    }
  }
  for (const auto& r : domains_) {
    bool in = (host.size() >= r.suffix.size() && host.compare(host.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0) ||
              (r.matchesBare && host == std::string_view(r.suffix).substr(1));
    if (in && portMatches(r.port, port)) return true;
  }
  return false;
}

namespace {

bool isLoopback(std::string_view host) {
  std::string h = lower(stripBrackets(host));
  if (h == "localhost") return true;
  std::string s(h);
  unsigned char a[16];
  if (inet_pton(AF_INET, s.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), a) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kLoop6, 16) == 0) return true;
    return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
  }
  return false;
}

}  // namespace

base::Result<std::string> proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                   std::string_view port) {
  const std::string& value = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (value.empty() || isLoopback(host) || NoProxy(env.noProxy).matches(host, port)) return std::string();
  if (scheme == "http" && env.cgi) return base::Error("refusing to use HTTP_PROXY value in CGI environment");
  // A value without a scheme, such as "proxy:3128", names an HTTP proxy.
  std::string proxy = value.find("://") == std::string::npos ? "http://" + value : value;
  std::string proxyScheme = lower(std::string_view(proxy).substr(0, proxy.find("://")));
  if (proxyScheme != "http" && proxyScheme != "https" && proxyScheme != "socks5" && proxyScheme != "socks5h") {
    return base::Error("invalid proxy address " + base::quote(redactUrl(value)) + ": unsupported proxy scheme " +
                       base::quote(proxyScheme));
  }
  return proxy;
}

}  // namespace pkg::fetcher

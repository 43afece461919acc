// Which proxy, if any, serves a request: the decision is made here from the
// environment's proxy variables, never by the HTTP library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pkg::fetcher {

// The proxy variables, each upper-case name taking precedence over its
// lower-case form when it is set and not empty.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string noProxy;     // NO_PROXY, no_proxy
  bool cgi = false;        // REQUEST_METHOD is set: running as a CGI handler

  // lookup returns "" for an unset variable.
  static ProxyEnv fromLookup(const std::function<std::string(const std::string&)>& lookup);
};

// A comma-separated NO_PROXY list: "*", host names ("example.com" matches
// it and its subdomains, ".example.com" and "*.example.com" only the
// subdomains), IP addresses, CIDR ranges, each with an optional ":port"
// ("[v6]:port" for IPv6). Entries that cannot be read are ignored.
class NoProxy {
 public:
  explicit NoProxy(std::string_view list);
  // host as in a URL (lower case, IPv6 with or without brackets); port in
  // decimal, the scheme's default when the URL has none.
  bool matches(std::string_view host, std::string_view port) const;

 private:
  using Addr = std::array<uint8_t, 16>;  // IPv4 in its IPv4-mapped IPv6 form
  struct IpRule {
    Addr addr;
    int prefixBits;  // -1: the address alone
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with its leading "."
    bool matchesBare;    // "example.com" also matches example.com itself
    std::string port;
  };
  static std::optional<Addr> parseIp(std::string_view text);

  bool all_ = false;
  std::vector<IpRule> ips_;
  std::vector<DomainRule> domains_;
};

// The proxy URL for a request to scheme://host:port, "" for a direct
// connection. Localhost and loopback addresses are always reached directly.
// An http request that HTTP_PROXY would serve fails under CGI.
base::Result<std::string> proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                   std::string_view port);

}  // namespace pkg::fetcher

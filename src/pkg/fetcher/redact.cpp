#include "pkg/fetcher/redact.h"

namespace pkg::fetcher {

std::string redactUrl(std::string_view url) {
  size_t authority;
  size_t sep = url.find(':');
  if (sep != std::string_view::npos && url.substr(0, sep).find_first_of("/?#") == std::string_view::npos &&
      url.substr(sep + 1, 1) == "/") {
    // URL readers take "http:/u:p@h" and "http:///u:p@h" (backslashes too)
    // to name the user information u:p, so all the slashes go.
    authority = url.find_first_not_of("/\\", sep + 1);
    if (authority == std::string_view::npos) return std::string(url);
  } else if (url.substr(0, 2) == "//") {
    authority = 2;
  } else {
    return std::string(url);
  }
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" ends the user information, so a password holding an
  // unescaped "@" is hidden whole.
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace pkg::fetcher

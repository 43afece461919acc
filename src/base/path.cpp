/*
 * Works on path text, asking the system just for the working directory in absolute(). clean()
 * splits its argument into views, so that text must outlive the loop, and rebuilds the string from
 * the elements left. join(), dir() and absolute() build on it and share its normal form, while
 * base() trims and cuts by itself.
 */
#include "base/path.h"

#include <unistd.h>

#include <vector>

namespace base::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view e = p.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a/../../b" becomes "../b": the first ".." cancels "a", the second finds nothing to cancel
      // and is kept. With a leading slash it is dropped instead, giving "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string s;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) s.push_back('/');
    s.append(e);
    any = true;
  }
  if (!any) return "";
  return clean(s);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

std::string dir(std::string_view p) {
  size_t k = p.rfind('/');
  // The slash is kept so that "/x" gives "/"; "a/b/" gives "a/b", its last element being empty.
  std::string_view d = k == std::string_view::npos ? std::string_view() : p.substr(0, k + 1);
  return clean(d);
}

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string absolute(std::string_view p) {
  if (isAbs(p)) return clean(p);
  std::string cwd;
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // Sizes double from 4096 up to 2 MiB; if getcwd still fails, the path comes back cleaned but
    // relative.
    if (buf.size() > (1u << 20)) return clean(p);
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return join({cwd, p});
}

}  // namespace base::path

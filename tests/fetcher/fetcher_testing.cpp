#include "fetcher_testing.h"

#include <stdlib.h>
#include <zlib.h>

#include <map>

#include "pkg/fetcher/digest.h"
#include "support/files.h"

namespace fetchertest {

std::string sha256(const std::string& data) {
  pkg::fetcher::Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!testsupport::exists(dir)) return out;
  for (const auto& name : testsupport::listDir(dir)) {
    if (name.rfind("download-", 0) == 0) out.push_back(name);
  }
  return out;
}

pkg::fetcher::ClientSettings withEnv(std::vector<std::pair<std::string, std::string>> vars) {
  pkg::fetcher::ClientSettings s;
  std::map<std::string, std::string> env(vars.begin(), vars.end());
  s.env = [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return s;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace fetchertest

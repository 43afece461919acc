#include "fetcher_testing.h"

#include <stdlib.h>

#include <map>

#include "pkg/fetcher/digest.h"
#include "support/files.h"

namespace fetchertest {

std::string sha256(const std::string& data) {
  pkg::fetcher::Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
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

}  // namespace fetchertest

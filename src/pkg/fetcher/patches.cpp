#include "pkg/fetcher/fetcher.h"

namespace pkg::fetcher {

base::Status Fetcher::ApplyPatches(const std::string&, const std::vector<std::string>&) const {
  return base::Error("patch staging not built yet");
}
base::Status Fetcher::applyPatch(const std::string&, const std::string&) const {
  return base::Error("patch staging not built yet");
}
base::Status copyFile(const std::string&, const std::string&) { return base::Error("copy not built yet"); }

}  // namespace pkg::fetcher

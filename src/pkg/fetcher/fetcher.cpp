#include "pkg/fetcher/fetcher.h"

namespace pkg::fetcher {

base::Result<std::string> Fetcher::Download(const std::string&, const std::string&) const {
  return base::Error("download not built yet");
}
base::Status Fetcher::Extract(const std::string&, const std::string&) const { return base::Error("extract not built yet"); }
base::Status Fetcher::DownloadAndExtract(const std::string&, const std::string&, const std::string&) const {
  return base::Error("download not built yet");
}

}  // namespace pkg::fetcher

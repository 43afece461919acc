// The Fetcher: verified source downloads into a cache, unpacking, and
// patch staging.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace pkg::fetcher {

class Fetcher {
 public:
  explicit Fetcher(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}
  const std::string& cacheDir() const { return cacheDir_; }

  // Path of the verified cache entry for url.
  base::Result<std::string> Download(const std::string& url, const std::string& expectedHash) const;
  base::Status Extract(const std::string& archivePath, const std::string& destDir) const;
  base::Status DownloadAndExtract(const std::string& url, const std::string& expectedHash,
                                  const std::string& destDir) const;

  base::Status ApplyPatches(const std::string& sourceDir, const std::vector<std::string>& patchFiles) const;
  base::Status applyPatch(const std::string& sourceDir, const std::string& patchFile) const;

 private:
  std::string cacheDir_;
};

inline Fetcher NewFetcher(std::string cacheDir) { return Fetcher(std::move(cacheDir)); }

// Copies the bytes of src into dst in place, as the patch stager wants:
// dst is created 0666 before the umask, or truncated keeping its mode (the
// installer writes beside and renames instead, for files that may be
// running). Errors are the system's, unwrapped.
base::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace pkg::fetcher

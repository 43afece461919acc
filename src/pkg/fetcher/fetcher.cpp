#include "pkg/fetcher/fetcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/tempfile.h"
#include "pkg/fetcher/cache.h"
#include "pkg/fetcher/digest.h"
#include "pkg/fetcher/download.h"
#include "pkg/fetcher/progress.h"
#include "pkg/fetcher/redact.h"
#include "pkg/unpack/unpack.h"

namespace pkg::fetcher {

namespace {

// Writes the final response into a fresh temporary file and the digest.
// The file is removed again unless it was moved into place: a failed
// download leaves nothing behind.
class CacheWriter : public ResponseSink {
 public:
  CacheWriter(const std::string& cacheDir, const std::string& url) : cacheDir_(cacheDir), url_(url) {}

  base::Status begin(int status) override {
    if (status != 200) {
      return base::Error("failed to download " + redactUrl(url_) + ": HTTP " + std::to_string(status));
    }
    auto temp = base::TempFile::create(base::tempStem(cacheDir_, "download-"), 0600, [&](const std::string&) {
      return base::sysError("createtemp", base::path::join({cacheDir_, "download-*"}), EEXIST);
    });
    if (!temp) return base::wrap("failed to create temp file", temp.error());
    file_.emplace(std::move(*temp));
    return {};
  }

  base::Status write(const char* data, size_t n) override {
    if (auto st = base::writeAll(file_->fd(), std::string_view(data, n), file_->path()); !st) {
      return base::wrap("failed to download file", st.error());
    }
    hasher_.update(data, n);
    return {};
  }

  std::string hexDigest() { return hasher_.hexDigest(); }
  // Renames the file over the cache entry (an older one goes in the same
  // step). Not synced first: an entry a power loss cut short fails its
  // checksum and is fetched again.
  base::Status commit(const std::string& cachePath) { return file_->commit(cachePath); }

 private:
  const std::string& cacheDir_;
  const std::string& url_;
  std::optional<base::TempFile> file_;
  Sha256 hasher_;
};

}  // namespace

base::Result<std::chrono::milliseconds> idleTimeoutSetting(const char* value) {
  if (value == nullptr || *value == '\0') return std::chrono::milliseconds(60000);
  const std::string_view text(value);
  // Capped far below any overflow (about 31 years).
  constexpr long long kMaxSeconds = 999'999'999;
  long long seconds = 0;
  bool valid = true;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) seconds = std::min(kMaxSeconds + 1, seconds * 10 + (c - '0'));
  }
  if (!valid || seconds < 1 || seconds > kMaxSeconds) {
    return base::Error("invalid " + std::string(kIdleTimeoutVariable) + " " + base::quote(text) +
                       ": want a whole number of seconds, at least 1");
  }
  return std::chrono::milliseconds(seconds * 1000);
}

base::Result<std::string> download(const std::string& cacheDir, const std::string& url,
                                   const std::string& expectedHash, const ClientSettings& settings) {
  if (url.empty()) return base::Error("URL cannot be empty");
  if (expectedHash.empty()) return base::Error("expected hash cannot be empty");
  std::string cachePath = base::path::join({cacheDir, cacheFileName(url)});
  if (isValidCache(cachePath, expectedHash)) return cachePath;

  if (auto st = base::mkdirAll(cacheDir, 0755); !st) return base::wrap("failed to create cache directory", st.error());

  // A signal now stops the transfer and, through the writer, removes the
  // temporary file before the error reaches main.
  base::interrupt::Guard guard;
  CacheWriter writer(cacheDir, url);
  if (auto failure = httpGet(url, writer, settings)) {
    switch (failure->stage) {
      case GetFailure::Stage::request:
        return base::wrap("failed to download " + redactUrl(url), failure->error);
      case GetFailure::Stage::body:
        return base::wrap("failed to download file", failure->error);
      case GetFailure::Stage::sink:
        return failure->error;
    }
  }
  // The signal came as the last bytes did: the run stops all the same.
  if (auto st = base::interrupt::check(); !st) return st.error();
  std::string calculatedHash = writer.hexDigest();
  if (calculatedHash != expectedHash) {
    return base::Error("checksum mismatch: expected " + expectedHash + ", got " + calculatedHash);
  }
  if (auto st = writer.commit(cachePath); !st) return base::wrap("failed to move downloaded file", st.error());
  return cachePath;
}

base::Result<std::string> Fetcher::Download(const std::string& url, const std::string& expectedHash) const {
  ClientSettings settings;
  settings.progressFd = progressFdForStderr();
  // The arguments' own checks come first.
  if (url.empty() || expectedHash.empty()) return download(cacheDir_, url, expectedHash, settings);
  auto idle = idleTimeoutSetting(std::getenv(kIdleTimeoutVariable));
  if (!idle) return idle.error();
  settings.idleTimeout = *idle;
  return download(cacheDir_, url, expectedHash, settings);
}

base::Status Fetcher::Extract(const std::string& archivePath, const std::string& destDir) const {
  if (auto st = base::mkdirAll(destDir, 0755); !st) {
    return base::wrap("failed to create destination directory", st.error());
  }
  return unpack::unpackArchive(archivePath, destDir);
}

base::Status Fetcher::DownloadAndExtract(const std::string& url, const std::string& expectedHash,
                                         const std::string& destDir) const {
  auto archivePath = Download(url, expectedHash);
  if (!archivePath) return archivePath.error();
  return Extract(*archivePath, destDir);
}

}  // namespace pkg::fetcher

#include "pkg/fetcher/fetcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/fetcher/cache.h"
#include "pkg/fetcher/digest.h"
#include "pkg/fetcher/download.h"
#include "pkg/fetcher/progress.h"
#include "pkg/fetcher/redact.h"
#include "pkg/unpack/unpack.h"

namespace pkg::fetcher {

namespace {

constexpr int kTempAttempts = 10000;

// Creates cacheDir/download-<digits> exclusively with mode 0600.
base::Result<std::pair<base::Fd, std::string>> createTempFile(const std::string& cacheDir) {
  for (int i = 0; i < kTempAttempts; ++i) {
    std::string path = base::path::join({cacheDir, "download-" + base::randomDigits()});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(base::Fd(fd), path);
    if (errno != EEXIST) return base::sysError("open", path, errno);
  }
  return base::sysError("createtemp", base::path::join({cacheDir, "download-*"}), EEXIST);
}

// Writes the final response into a fresh temporary file and the digest.
class CacheWriter : public ResponseSink {
 public:
  CacheWriter(const std::string& cacheDir, const std::string& url) : cacheDir_(cacheDir), url_(url) {}

  base::Status begin(int status) override {
    if (status != 200) {
      return base::Error("failed to download " + redactUrl(url_) + ": HTTP " + std::to_string(status));
    }
    auto temp = createTempFile(cacheDir_);
    if (!temp) return base::wrap("failed to create temp file", temp.error());
    file_ = std::move(temp->first);
    tempPath_ = std::move(temp->second);
    return {};
  }

  base::Status write(const char* data, size_t n) override {
    if (auto st = base::writeAll(file_.get(), std::string_view(data, n), tempPath_); !st) {
      return base::wrap("failed to download file", st.error());
    }
    hasher_.update(data, n);
    return {};
  }

  const std::string& tempPath() const { return tempPath_; }
  std::string hexDigest() { return hasher_.hexDigest(); }

 private:
  const std::string& cacheDir_;
  const std::string& url_;
  base::Fd file_;
  std::string tempPath_;
  Sha256 hasher_;
};

}  // namespace

base::Result<std::string> download(const std::string& cacheDir, const std::string& url,
                                   const std::string& expectedHash, const ClientSettings& settings) {
  if (url.empty()) return base::Error("URL cannot be empty");
  if (expectedHash.empty()) return base::Error("expected hash cannot be empty");
  std::string cachePath = base::path::join({cacheDir, cacheFileName(url)});
  if (isValidCache(cachePath, expectedHash)) return cachePath;

  if (auto st = base::mkdirAll(cacheDir, 0755); !st) return base::wrap("failed to create cache directory", st.error());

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
  std::string calculatedHash = writer.hexDigest();
  if (calculatedHash != expectedHash) {
    return base::Error("checksum mismatch: expected " + expectedHash + ", got " + calculatedHash);
  }
  // Replaces an older entry in one step; the file is still open.
  if (::rename(writer.tempPath().c_str(), cachePath.c_str()) != 0) {
    return base::wrap("failed to move downloaded file",
                      base::sysError2("rename", writer.tempPath(), cachePath, errno));
  }
  return cachePath;
}

base::Result<std::string> Fetcher::Download(const std::string& url, const std::string& expectedHash) const {
  ClientSettings settings;
  settings.progressFd = progressFdForStderr();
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

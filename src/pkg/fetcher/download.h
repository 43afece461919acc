// Download with the client settings given, for the fetcher and its tests.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "pkg/fetcher/http_client.h"

namespace pkg::fetcher {

// How long a download may receive nothing before it fails, in whole
// seconds (default 60).
inline constexpr const char* kIdleTimeoutVariable = "PKG_DOWNLOAD_IDLE_TIMEOUT";

// The idle limit from the variable's value (null or empty: the default).
base::Result<std::chrono::milliseconds> idleTimeoutSetting(const char* value);

// Fetcher::Download on cacheDir with these client settings.
base::Result<std::string> download(const std::string& cacheDir, const std::string& url,
                                   const std::string& expectedHash, const ClientSettings& settings);

}  // namespace pkg::fetcher

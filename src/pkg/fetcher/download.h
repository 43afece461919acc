// Download with the client settings given, for the fetcher and its tests.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/fetcher/http_client.h"

namespace pkg::fetcher {

// Fetcher::Download on cacheDir with these client settings.
base::Result<std::string> download(const std::string& cacheDir, const std::string& url,
                                   const std::string& expectedHash, const ClientSettings& settings);

}  // namespace pkg::fetcher

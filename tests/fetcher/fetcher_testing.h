// Helpers shared by the fetcher tests.
#pragma once

#include <string>
#include <vector>

#include "pkg/fetcher/http_client.h"

namespace fetchertest {

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sha256(const std::string& data);

// Names in dir that begin with "download-".
std::vector<std::string> tempFiles(const std::string& dir);

// Client settings whose environment holds exactly vars (name=value).
pkg::fetcher::ClientSettings withEnv(std::vector<std::pair<std::string, std::string>> vars);

}  // namespace fetchertest

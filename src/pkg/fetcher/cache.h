// The download cache: entry names and the checksum test of an entry.
#pragma once

#include <string>
#include <string_view>

namespace pkg::fetcher {

// The last element of the URL taken as plain text: trailing slashes are
// removed, then everything up to the last remaining slash ("/" when the
// text is all slashes).
std::string cacheFileName(std::string_view url);

// True when the file at path can be read to its end and its SHA-256, as
// 64 lower-case hexadecimal digits, equals expectedHash byte for byte.
bool isValidCache(const std::string& path, const std::string& expectedHash);

}  // namespace pkg::fetcher

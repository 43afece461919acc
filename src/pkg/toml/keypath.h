// How key paths are written in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pkg::toml {

// A bare key as it is; any other (empty, or with a character other than
// ASCII letters, digits, '-' and '_') in double quotes with the escapes of a
// TOML basic string.
std::string keyElement(std::string_view key);

// The elements joined with "."; with lastRaw the last element is written as
// it is.
std::string keyPath(const std::vector<std::string>& parts, bool lastRaw = false);

}  // namespace pkg::toml

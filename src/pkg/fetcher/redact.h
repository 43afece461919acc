// URLs as messages show them: a password in the user information is
// replaced by "xxxxx", so that credentials never reach a terminal or a log.
#pragma once

#include <string>
#include <string_view>

namespace pkg::fetcher {

// "scheme://user:secret@host/p" gives "scheme://user:xxxxx@host/p"; a URL
// without a password (or one that cannot be read as a URL) is unchanged.
// Works on the text alone, so it also serves URLs that do not parse.
std::string redactUrl(std::string_view url);

}  // namespace pkg::fetcher

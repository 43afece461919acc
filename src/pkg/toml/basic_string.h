// Writing a text as a TOML basic string.
#pragma once

#include <string>
#include <string_view>

namespace pkg::toml {

// Appends s in double quotes: \" \\ \b \t \n \f \r, other control
// characters and DEL as \u00XX (upper-case hexadecimal), everything else as
// its bytes.
void appendBasicString(std::string& out, std::string_view s);
// The number of bytes appendBasicString appends for s.
size_t basicStringSize(std::string_view s);

}  // namespace pkg::toml

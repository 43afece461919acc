// Letter case ignored the Unicode way: simple case folding, one code point
// to one code point.
#pragma once

#include <string_view>

namespace pkg::toml {

// The simple case folding of r (r itself when it has none).
char32_t simpleFold(char32_t r);

// Whether a and b are equal once every code point is folded.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace pkg::toml

// The parse phase: a whole TOML v1.0.0 document into a tree of tables.
#pragma once

#include <string_view>

#include "base/result.h"
#include "pkg/toml/value.h"

namespace pkg::toml {

// Arrays and inline tables nested deeper than this are refused, so that no
// input can exhaust the stack.
constexpr int kMaxNesting = 1000;

// The root table, or the first parse-phase error as a "toml: line ..."
// message.
base::Result<Table> parse(std::string_view document);

}  // namespace pkg::toml

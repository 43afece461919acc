// A small JSON reader for the conformance corpus's expected values, and the
// comparison of a parsed TOML tree with them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/toml/value.h"

namespace tomltest {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string text;  // String, and a Number's digits
  bool boolean = false;
  std::vector<Json> array;
  std::map<std::string, Json> object;
};

// Parses a JSON document; returns false with a reason on malformed input.
bool parseJson(const std::string& doc, Json& out, std::string& why);

// Compares a table with its expected tagged-JSON form; on a difference
// returns false and says where.
bool sameAsTagged(const pkg::toml::Table& t, const Json& expected, std::string& why);

}  // namespace tomltest

// Flags of one command and the flag syntax: long and short forms, values
// glued or separate, boolean letters grouped, "--" ending the flags.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no short form
  bool isBool = false;
  std::string defValue;
  std::string usage;
  std::string value;
  bool changed = false;
};

// "1", "t", "true"... as true; "0", "f", "false"... as false; anything else
// is an error quoting the value and ending in "invalid syntax".
base::Result<bool> parseBool(std::string_view s);

class FlagSet {
 public:
  Flag& addString(std::string name, char shorthand, std::string def, std::string usage);
  Flag& addBool(std::string name, char shorthand, bool def, std::string usage);

  Flag* lookup(std::string_view name) const;
  Flag* lookupShort(char c) const;
  bool empty() const { return flags_.empty(); }
  // In name order.
  std::vector<const Flag*> sorted() const;

  // Parses words, keeping the positional ones (see args()).
  base::Status parse(const std::vector<std::string>& words);
  const std::vector<std::string>& args() const { return args_; }
  // How many positional words came before "--"; -1 without "--".
  int argsLenAtDash() const { return argsLenAtDash_; }

  // One line per flag, help texts aligned, each line ending in "\n".
  std::string usages() const;

 private:
  base::Status set(Flag& f, const std::string& value);
  base::Status parseLong(const std::string& word, std::vector<std::string>& rest, size_t& pos);
  base::Status parseShort(const std::string& word, std::vector<std::string>& rest, size_t& pos);

  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  int argsLenAtDash_ = -1;
};

}  // namespace cli

// Shell completion: the `completion` command with one child per shell, the
// scripts they write, and the hidden request command the scripts call.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace cli {

// Attaches `completion` (bash, zsh, fish, powershell) unless root already
// has a command of that name.
void initDefaultCompletionCmd(Command& root);

// Attaches the hidden request command `__complete` (second name
// `__completeNoDesc`) for this run, and only when args resolve to it.
void initCompleteRequestCmd(Command& root, const std::vector<std::string>& args);

inline constexpr const char* kCompleteRequestCmd = "__complete";
inline constexpr const char* kCompleteRequestNoDescCmd = "__completeNoDesc";

// The bits of the request's final ":N" line; the scripts name them as
// placeholders ({{NO_SPACE}}...) filled in from these values.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};

// The completion script of each shell for the top-level command `name`;
// includeDesc selects __complete over __completeNoDesc.
std::string bashScript(const std::string& name, bool includeDesc);
std::string zshScript(const std::string& name, bool includeDesc);
std::string fishScript(const std::string& name, bool includeDesc);
std::string powershellScript(const std::string& name, bool includeDesc);

}  // namespace cli

#include "cli/completion.h"

namespace cli {

// Placeholder scripts until the shell scripts land.
std::string bashScript(const std::string& name, bool includeDesc) {
  return "# bash completion for " + name + " (" + (includeDesc ? kCompleteRequestCmd : kCompleteRequestNoDescCmd) +
         ") not written yet\n";
}
std::string zshScript(const std::string& name, bool includeDesc) { return bashScript(name, includeDesc); }
std::string fishScript(const std::string& name, bool includeDesc) { return bashScript(name, includeDesc); }
std::string powershellScript(const std::string& name, bool includeDesc) { return bashScript(name, includeDesc); }

}  // namespace cli

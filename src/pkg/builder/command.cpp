#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/builder/detail/command.h"

namespace pkg::builder::detail {

base::Status executeCommand(const std::string& workDir, const std::string& command,
                            const std::vector<std::string>& env) {
  const std::vector<std::string> words = splitWords(command);
  if (words.empty()) return {};
  std::string program = words[0];
  if (program.find('/') == std::string::npos) {
    // The search uses our own PATH, read now; a PATH in env is only the child's.
    auto found = lookPath(program, std::getenv("PATH"));
    if (!found) return found.error();
    program = std::move(*found);
  }
  auto childEnv = reduceEnvironment(env);
  if (!childEnv) return childEnv.error();
  return runProcess(program, words, *childEnv, workDir);
}

}  // namespace pkg::builder::detail

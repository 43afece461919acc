/*
 * Takes a recipe command from text to a running child process. Text is split into words before
 * placeholders are filled in, then the program is looked up, the environment reduced and the child
 * started. An error at one step is returned at once, so a failed lookup starts nothing.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/builder/detail/command.h"

namespace pkg::builder::detail {

std::vector<std::string> commandWords(const std::string& cmdStr, const recipe::Recipe& recipe,
                                      const std::string& sourceDir, const std::string& stagingDir) {
  std::vector<std::string> words = splitWords(cmdStr);
  for (auto& w : words) w = substituteVariables(w, recipe, sourceDir, stagingDir);
  return words;
}

base::Status executeCommand(const std::string& workDir, const std::string& command,
                            const std::vector<std::string>& env) {
  // No placeholder is replaced on this path: a "${jobs}" in command reaches the child as written.
  return executeCommand(workDir, splitWords(command), env);
}

base::Status executeCommand(const std::string& workDir, const std::vector<std::string>& words,
                            const std::vector<std::string>& env, bool* stoppedBeforeStart, Isolation* isolation) {
  if (stoppedBeforeStart != nullptr) *stoppedBeforeStart = false;
  if (words.empty()) return {};
  std::string program = words[0];
  if (program.find('/') == std::string::npos) {
    // The search uses our own PATH, read now; a PATH in env is only the child's.
    auto found = lookPath(program, std::getenv("PATH"));
    if (!found) return found.error();
    // Only the path to execute changes; words[0] stays, so the child still sees "make" as its
    // argv[0].
    program = std::move(*found);
  }
  auto childEnv = reduceEnvironment(env);
  if (!childEnv) return childEnv.error();
  return runProcess(program, words, *childEnv, workDir, stoppedBeforeStart, isolation);
}

}  // namespace pkg::builder::detail

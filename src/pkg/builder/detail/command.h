// One recipe command: placeholders, environment, words, program lookup and
// the child process that runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/recipe/recipe.h"

namespace pkg::builder::detail {

class Isolation;

// This process's environment, then DESTDIR, PREFIX, PKGDIR, the recipe's
// build.env entries as written, and MAKEFLAGS.
std::vector<std::string> buildEnvironment(const recipe::Recipe& recipe, const std::string& stagingDir);

// Replaces ${jobs}, then ${pkgdir}, then ${srcdir}, each pass over the
// previous one's output. recipe is not consulted.
std::string substituteVariables(const std::string& cmdStr, const recipe::Recipe& recipe, const std::string& sourceDir,
                                const std::string& stagingDir);

// The command's words, each with the placeholders replaced inside it: the
// text is split first, so a value holding white space stays in its word.
std::vector<std::string> commandWords(const std::string& cmdStr, const recipe::Recipe& recipe,
                                      const std::string& sourceDir, const std::string& stagingDir);

// Runs words (program first) in workDir with env; success is exit status 0.
// No words runs nothing and succeeds. When a stop signal (SIGINT, SIGTERM,
// SIGHUP) is pending, nothing starts: the error is base::interrupt's and
// *stoppedBeforeStart, when given, is set. An active isolation puts the
// command in its read-only tree.
base::Status executeCommand(const std::string& workDir, const std::vector<std::string>& words,
                            const std::vector<std::string>& env, bool* stoppedBeforeStart = nullptr,
                            Isolation* isolation = nullptr);
// The same for a command text, split at white space.
base::Status executeCommand(const std::string& workDir, const std::string& command,
                            const std::vector<std::string>& env);

// Words at runs of white space: the six ASCII ones for pure-ASCII text,
// Unicode White_Space when any byte is 128 or more.
std::vector<std::string> splitWords(std::string_view text);

// Looks name (no "/") up on pathList, the value of PATH; nullptr or "" searches
// nothing. A candidate found through a relative element is refused.
base::Result<std::string> lookPath(const std::string& name, const char* pathList);

// Last entry of a name wins, kept at its last place; entries without "="
// stay verbatim, empty ones go; a NUL byte anywhere is refused.
base::Result<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& env);

// Starts path with argv in dir (none when empty) and env, standard input from
// /dev/null, standard output and error shared, no other descriptors, in a
// process group of its own to which stop signals are passed on; waits.
// With an active isolation the child enters it first; when that fails, the
// isolation gives up (saying so) and the command runs without it.
base::Status runProcess(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const std::string& dir,
                        bool* stoppedBeforeStart = nullptr, Isolation* isolation = nullptr);

}  // namespace pkg::builder::detail

// The commands of pkg-query, each with its texts, argument rule, --root
// flag and action. An action's error is pkg-query's own failure (exit 3);
// what the answer itself says goes into the exit status it sets.
#pragma once

#include <memory>
#include <string>

#include "base/output.h"
#include "base/result.h"
#include "cli/command.h"
#include "pkg/installer/installer.h"

namespace query {

// Exit statuses.
inline constexpr int kExitNo = 1;     // a path without owner, a problem found, an install that would fail
inline constexpr int kExitReplaces = 2;  // an install would replace others' or unowned files
inline constexpr int kExitError = 3;  // pkg-query's own failure

// Set by the actions: the status of a run whose question was answered.
struct Answer {
  int status = 0;
};

std::unique_ptr<cli::Command> OwnerCmd(Answer& answer);
std::unique_ptr<cli::Command> DependsCmd(Answer& answer);
std::unique_ptr<cli::Command> RdependsCmd(Answer& answer);
std::unique_ptr<cli::Command> CheckCmd(Answer& answer);
std::unique_ptr<cli::Command> ContentsCmd(Answer& answer);
std::unique_ptr<cli::Command> ConflictsCmd(Answer& answer);

// The top-level command with every command attached.
std::unique_ptr<cli::Command> rootCmd(Answer& answer);

// Defines --root/-r on c; its value, "/" when empty.
void addRootFlag(cli::Command& c);
std::string rootDirFlag(const cli::Command& c);

// Waits while an install or removal runs, saying so on standard error
// when an interrupted one is pending, then runs ask with the hold in
// force: the answer is printed after it is let go.
template <class Ask>
auto underReadHold(const std::string& root, Ask&& ask) -> decltype(ask()) {
  auto hold = pkg::installer::NewInstaller(root).WaitForDatabase();
  if (!hold) return hold.error();
  if (hold->pending) (void)base::writeErr(std::string(pkg::installer::kPendingLine));
  return ask();
}

}  // namespace query

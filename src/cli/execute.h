// Running a command line against the tree: resolution, flags, help, the
// argument rule, the action, and the error report on standard error.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace cli {

// Adds `help` (and `completion`) to root, resolves args and runs the
// command. Help counts as success. A failure has already been reported on
// standard error when it is returned; the caller ends the process.
base::Status execute(Command& root, const std::vector<std::string>& args);

// Attaches the `help` command to root (once, after the other children).
void initDefaultHelpCmd(Command& root);

}  // namespace cli

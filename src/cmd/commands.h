// The five commands of pkg, each with its texts, argument rule, flag and
// action.
#pragma once

#include <memory>

#include "cli/command.h"

namespace cmd {

std::unique_ptr<cli::Command> BuildCmd();
std::unique_ptr<cli::Command> InstallCmd();
std::unique_ptr<cli::Command> RemoveCmd();
std::unique_ptr<cli::Command> ListCmd();
std::unique_ptr<cli::Command> InfoCmd();

// The top-level command with the five commands attached in order.
std::unique_ptr<cli::Command> rootCmd();

// The --root value, "/" when empty.
std::string rootDirFlag(const cli::Command& c);
// Defines --root/-r on c.
void addRootFlag(cli::Command& c);

}  // namespace cmd

/*
 * Assembles the top-level command from the five subcommands and holds the root flag helpers they
 * share.
 */
#include "cmd/commands.h"

namespace cmd {

std::unique_ptr<cli::Command> rootCmd() {
  auto root = std::make_unique<cli::Command>();
  root->use = "pkg";
  root->shortText = "A simple source-based package manager";
  // This list is plain text, separate from the attached children, so a command added below must be
  // added here by hand.
  root->longText =
      "A minimal package manager for custom Linux distributions based on LFS\n\n"
      "Available commands:\n"
      "  build     Build a package from recipe\n"
      "  install   Install a package from package file\n"
      "  remove    Remove an installed package\n"
      "  list      List installed packages\n"
      "  info      Show package information\n"
      "  help      Show help for a command\n";
  root->addCommand(BuildCmd());
  root->addCommand(InstallCmd());
  root->addCommand(RemoveCmd());
  root->addCommand(ListCmd());
  root->addCommand(InfoCmd());
  return root;
}

void addRootFlag(cli::Command& c) { c.flags().addString("root", 'r', "/", "Root directory for installation"); }

// Call this only for commands prepared with addRootFlag. An explicit empty value such as "--root="
// falls back to "/", as if the flag had not been given.
std::string rootDirFlag(const cli::Command& c) {
  std::string root = c.flagString("root");
  return root.empty() ? "/" : root;
}

}  // namespace cmd

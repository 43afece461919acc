/*
 * Defines the remove command, which asks an installer working below the chosen root to remove one
 * package by name.
 */
#include "base/output.h"
#include "cmd/commands.h"
#include "pkg/installer/installer.h"

namespace cmd {

std::unique_ptr<cli::Command> RemoveCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "remove <package>";
  c->shortText = "Remove a package";
  c->longText = "Remove an installed package";
  // The action uses args[0] without a check of its own, so exactly one word is required here.
  c->args = cli::exactArgs(1);
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    auto installer = pkg::installer::NewInstaller(rootDirFlag(cmd));
    (void)base::writeOut("Removing package " + args[0] + "...\n");
    // Returning here keeps the success message from following a failed removal.
    if (auto st = installer.Remove(args[0]); !st) return base::wrap("failed to remove package", st.error());
    (void)base::writeOut("Package " + args[0] + " removed successfully\n");
    return {};
  };
  return c;
}

}  // namespace cmd

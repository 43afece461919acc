/*
 * Defines the install command, which hands one package file to an installer working below the
 * chosen root.
 */
#include "base/output.h"
#include "cmd/commands.h"
#include "pkg/installer/installer.h"

namespace cmd {

std::unique_ptr<cli::Command> InstallCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "install <package>";
  c->shortText = "Install a package";
  c->longText = "Install a package from a package file";
  c->args = cli::exactArgs(1);
  // The action reads this flag through rootDirFlag, so it must be defined on the same command.
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    auto installer = pkg::installer::NewInstaller(rootDirFlag(cmd));
    (void)base::writeOut("Installing package from " + args[0] + "...\n");
    // The success message is reached only when Install reports no error.
    if (auto st = installer.Install(args[0]); !st) return base::wrap("failed to install package", st.error());
    (void)base::writeOut("Package installed successfully\n");
    return {};
  };
  return c;
}

}  // namespace cmd

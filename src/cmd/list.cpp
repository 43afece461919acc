#include "base/output.h"
#include "cmd/commands.h"
#include "pkg/installer/installer.h"

namespace cmd {

std::unique_ptr<cli::Command> ListCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "list";
  c->shortText = "List installed packages";
  c->longText = "List all installed packages";
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Status {
    auto installer = pkg::installer::NewInstaller(rootDirFlag(cmd));
    auto names = installer.ListInstalled();
    if (!names) return base::wrap("failed to list packages", names.error());
    if (names->empty()) {
      (void)base::writeOut("No packages installed\n");
      return {};
    }
    std::string out = "Installed packages:\n";
    for (const auto& n : *names) out += "  " + n + "\n";
    (void)base::writeOut(out);
    return {};
  };
  return c;
}

}  // namespace cmd

#include "base/format.h"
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
    // Held while the database is read: no install or removal meanwhile.
    auto hold = installer.WaitForDatabase();
    if (!hold) return base::wrap("failed to list packages", hold.error());
    if (hold->pending) (void)base::writeErr(std::string(pkg::installer::kPendingLine));
    auto names = installer.ListInstalled();
    // Let go before printing: output piped to a pager holds up no install.
    hold->lock.reset();
    if (!names) return base::wrap("failed to list packages", names.error());
    // The listing is the result: failing to show it fails the run.
    if (names->empty()) return base::writeOut("No packages installed\n");
    std::string out = "Installed packages:\n";
    for (const auto& n : *names) {
      out += "  ";
      base::appendEscapedControls(out, n);
      out += "\n";
    }
    return base::writeOut(out);
  };
  return c;
}

}  // namespace cmd

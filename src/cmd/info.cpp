#include "base/format.h"
#include "base/output.h"
#include "cmd/commands.h"
#include "pkg/installer/installer.h"

namespace cmd {

std::unique_ptr<cli::Command> InfoCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "info <package>";
  c->shortText = "Show package information";
  c->longText = "Show information about an installed package";
  c->args = cli::exactArgs(1);
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    auto installer = pkg::installer::NewInstaller(rootDirFlag(cmd));
    // Held while the database is read: no install or removal meanwhile.
    auto hold = installer.WaitForDatabase();
    if (!hold) return base::wrap("failed to get package info", hold.error());
    if (hold->pending) (void)base::writeErr(std::string(pkg::installer::kPendingLine));
    auto info = installer.GetPackageInfo(args[0]);
    // Let go before printing: output piped to a pager holds up no install.
    hold->lock.reset();
    if (!info) return base::wrap("failed to get package info", info.error());
    // Fields shown as they are, but for controls and bytes that are not
    // UTF-8: a line feed in a description cannot forge another line.
    std::string out;
    auto line = [&out](std::string_view label, std::string_view value) {
      out += label;
      base::appendEscapedControls(out, value);
      out += "\n";
    };
    line("Package: ", info->Name);
    line("Version: ", info->Version);
    if (!info->Description.empty()) line("Description: ", info->Description);
    if (!info->Dependencies.empty()) line("Dependencies: ", base::listV(info->Dependencies));
    line("Install date: ", info->InstallDate);
    out += "Files (" + std::to_string(info->Files.size()) + "):\n";
    for (const auto& f : info->Files) line("  ", f);
    // The record is the result: failing to show it fails the run.
    return base::writeOut(out);
  };
  return c;
}

}  // namespace cmd

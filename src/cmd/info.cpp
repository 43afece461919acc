/*
 * Defines the info command, which looks up one installed package below the chosen root and prints
 * its record.
 */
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
  // Guarantees that args[0] exists when the action runs.
  c->args = cli::exactArgs(1);
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    auto installer = pkg::installer::NewInstaller(rootDirFlag(cmd));
    auto info = installer.GetPackageInfo(args[0]);
    if (!info) return base::wrap("failed to get package info", info.error());
    // The whole record is gathered in one string first, so the output goes out in a single call
    // whose status becomes the command's result.
    std::string out = "Package: " + info->Name + "\n";
    out += "Version: " + info->Version + "\n";
    // Description and dependencies are left out when empty; the other lines are always present, so
    // a package without files shows "Files (0):".
    if (!info->Description.empty()) out += "Description: " + info->Description + "\n";
    if (!info->Dependencies.empty()) out += "Dependencies: " + base::listV(info->Dependencies) + "\n";
    out += "Install date: " + info->InstallDate + "\n";
    out += "Files (" + std::to_string(info->Files.size()) + "):\n";
    for (const auto& f : info->Files) out += "  " + f + "\n";
    // The record is the result: failing to show it fails the run.
    return base::writeOut(out);
  };
  return c;
}

}  // namespace cmd

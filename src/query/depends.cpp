/*
 * Builds two commands that read recorded dependencies in opposite directions: what one package's
 * record names, and which installed packages name it. Both actions do their database reads inside
 * an underReadHold callback and return early on an error. Only after that do they gather the whole
 * answer in a string and write it in one call, so a failed lookup prints no partial list.
 */
#include <algorithm>

#include "base/format.h"
#include "base/output.h"
#include "pkg/installer/installer.h"
#include "pkg/installer/query.h"
#include "pkg/packager/contract.h"
#include "query/commands.h"

namespace query {

namespace {

// The record of an installed package, with pkg's messages for a name that
// is none and for a package that is not there.
base::Result<pkg::packager::PkgInfo> installedRecord(const pkg::installer::Installer& installer,
                                                     const std::string& name) {
  auto info = installer.GetPackageInfo(name);
  if (info) return info;
  // The name is judged only once the lookup has failed. A malformed name keeps the lookup's own
  // error, while a well-formed one gets the prefix "package not found: ".
  if (!pkg::packager::isPackageName(name)) return info.error();
  return base::wrap("package not found", info.error());
}

}  // namespace

// The Answer is left unnamed because nothing here sets it: a dependency that is not installed is
// marked in the text and does not change the exit status.
std::unique_ptr<cli::Command> DependsCmd(Answer&) {
  auto c = std::make_unique<cli::Command>();
  c->use = "depends <package>";
  c->shortText = "Show the dependencies of a package";
  c->longText =
      "Show the dependencies of an installed package, one name a line in the order its record\n"
      "gives them, each not installed followed by \" (not installed)\"";
  c->args = cli::exactArgs(1);
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string root = rootDirFlag(cmd);
    auto installer = pkg::installer::NewInstaller(root);
    struct Deps {
      pkg::packager::PkgInfo info;
      std::vector<std::string> installed;
    };
    // The record and the installed names are fetched in the same callback, so the marks below
    // compare data read under one hold.
    auto deps = underReadHold(root, [&]() -> base::Result<Deps> {
      auto info = installedRecord(installer, args[0]);
      if (!info) return info.error();
      auto names = installer.ListInstalled();
      if (!names) return names.error();
      return Deps{std::move(*info), std::move(*names)};
    });
    if (!deps) return deps.error();
    std::string out;
    for (const auto& d : deps->info.Dependencies) {
      base::appendEscapedControls(out, d);
      // The search needs the names in ascending order. With dependencies b, a and installed names
      // a, c, the output is "b (not installed)" and then "a".
      if (!std::binary_search(deps->installed.begin(), deps->installed.end(), d)) out += " (not installed)";
      out += "\n";
    }
    return base::writeOut(out);
  };
  return c;
}

std::unique_ptr<cli::Command> RdependsCmd(Answer&) {
  auto c = std::make_unique<cli::Command>();
  c->use = "rdepends <package>";
  c->shortText = "Show the packages that depend on a package";
  c->longText =
      "Show the installed packages whose records name an installed package as a dependency,\n"
      "one name a line in name order";
  c->args = cli::exactArgs(1);
  addRootFlag(*c);
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string root = rootDirFlag(cmd);
    auto installer = pkg::installer::NewInstaller(root);
    auto dependents = underReadHold(root, [&]() -> base::Result<std::vector<std::string>> {
      // The record itself is discarded; the lookup only turns an unknown name into an error, since
      // a package without dependents prints nothing and succeeds.
      if (auto info = installedRecord(installer, args[0]); !info) return info.error();
      return pkg::installer::FindDependents(root, args[0]);
    });
    if (!dependents) return dependents.error();
    std::string out;
    for (const auto& d : *dependents) {
      base::appendEscapedControls(out, d);
      out += "\n";
    }
    return base::writeOut(out);
  };
  return c;
}

}  // namespace query

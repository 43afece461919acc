/*
 * Builds the command that maps paths to the packages whose records list them. One FindOwners call
 * under the read hold resolves all arguments, then the results are split into two strings: owned
 * paths for standard output, unowned ones for standard error.
 */
#include "base/format.h"
#include "base/output.h"
#include "pkg/installer/query.h"
#include "query/commands.h"

namespace query {

std::unique_ptr<cli::Command> OwnerCmd(Answer& answer) {
  auto c = std::make_unique<cli::Command>();
  c->use = "owner <path>...";
  c->shortText = "Show the packages that own files";
  c->longText =
      "Show the installed packages whose records list each path, one line each: the path inside\n"
      "the root, a colon, a blank and the package name. A path is taken inside the root whether\n"
      "or not it begins with \"/\"; links in its folders are followed inside the root, its last\n"
      "element is not. A path that no record lists is named on standard error, and the exit\n"
      "status is then 1";
  c->args = cli::minimumNArgs(1);
  addRootFlag(*c);
  // The action keeps a reference to the caller's Answer, which must therefore outlive the command.
  c->action = [&answer](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string root = rootDirFlag(cmd);
    auto found = underReadHold(root, [&] { return pkg::installer::FindOwners(root, args); });
    if (!found) return base::wrap("failed to find owners", found.error());
    std::string out;
    std::string err;
    for (const auto& p : *found) {
      if (p.owners.empty()) {
        err += "no package owns ";
        base::appendEscapedControls(err, p.path);
        err += "\n";
        // One unowned path is enough, and later owned paths do not reset the status.
        answer.status = kExitNo;
      }
      // A path with two owners gives two lines, each repeating the path.
      for (const auto& o : p.owners) {
        base::appendEscapedControls(out, p.path);
        out += ": ";
        base::appendEscapedControls(out, o);
        out += "\n";
      }
    }
    // The answer is the result: failing to show it fails the run.
    if (auto st = base::writeOut(out); !st) return st;
    // A failed write here is ignored because the exit status already carries the "no".
    if (!err.empty()) (void)base::writeErr(err);
    return {};
  };
  return c;
}

}  // namespace query

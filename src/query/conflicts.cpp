/*
 * Builds the conflicts command, which asks under the read hold what installing a package file
 * would do and then reports it with the hold released. The findings go to standard output as one
 * text, a refusal of the package goes to standard error, and the exit status is chosen last from
 * the same result. A package that cannot be read at all is returned as an error instead.
 */
#include "base/format.h"
#include "base/output.h"
#include "pkg/installer/query.h"
#include "query/commands.h"

namespace query {

std::unique_ptr<cli::Command> ConflictsCmd(Answer& answer) {
  auto c = std::make_unique<cli::Command>();
  c->use = "conflicts <package-file>";
  c->shortText = "Show what installing a package file would do";
  c->longText =
      "Show what installing a package file into the root would do, changing nothing. One line each:\n"
      "\"dependency not installed: NAME\"; \"PATH: a folder is in the way\"; \"PATH: listed by NAME\" for a\n"
      "file another package lists; \"PATH: exists, listed by no package\"; \"PATH: removed by the\n"
      "upgrade\". What install would refuse of the package itself is said on standard error. The exit\n"
      "status is 0 when it would install cleanly, 1 when install would fail, 2 when it would succeed\n"
      "but replace other packages' or unowned files";
  // The action reads args[0] unchecked and relies on this rule.
  c->args = cli::exactArgs(1);
  addRootFlag(*c);
  c->action = [&answer](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string root = rootDirFlag(cmd);
    auto got = underReadHold(root, [&] { return pkg::installer::FindConflicts(root, args[0]); });
    if (!got) return base::wrap("failed to read package " + args[0], got.error());
    std::string out;
    // Only path is escaped; what is the command's own text and brings its own line end, except for
    // owned files, where the owner's name still has to follow.
    auto line = [&out](std::string_view path, std::string_view what) {
      base::appendEscapedControls(out, path);
      out += what;
    };
    for (const auto& d : got->missing) {
      out += "dependency not installed: ";
      base::appendEscapedControls(out, d);
      out += "\n";
    }
    for (const auto& f : got->folders) line(f, ": a folder is in the way\n");
    for (const auto& [path, owner] : got->owned) {
      line(path, ": listed by ");
      base::appendEscapedControls(out, owner);
      out += "\n";
    }
    for (const auto& f : got->unowned) line(f, ": exists, listed by no package\n");
    for (const auto& f : got->removed) line(f, ": removed by the upgrade\n");
    // A failed write returns here, before the refusal is told or the status is set.
    if (auto st = base::writeOut(out); !st) return st;
    if (got->refusal)
      (void)base::writeErr("install would fail: " + base::escapeControls(got->refusal->message()) + "\n");
    // Failing outranks replacing: a package that would do both gives 1, and 2 is left for one that
    // would install but replace files.
    answer.status = got->wouldFail() ? kExitNo : got->wouldReplace() ? kExitReplaces : 0;
    return {};
  };
  return c;
}

}  // namespace query

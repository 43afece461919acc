/*
 * Builds the check command, whose action gathers the problems while the read hold is in force,
 * formats them into one string and writes it after the hold is let go. Finding problems is an
 * answer, passed on through the shared Answer, while failing to look for them is returned as an
 * error.
 */
#include "base/format.h"
#include "base/output.h"
#include "pkg/installer/query.h"
#include "query/commands.h"

namespace query {

std::unique_ptr<cli::Command> CheckCmd(Answer& answer) {
  auto c = std::make_unique<cli::Command>();
  c->use = "check [package]...";
  c->shortText = "Check installed packages";
  c->longText =
      "Check that every path the records list is present, as a file or a link (contents are not\n"
      "read), and that every dependency is installed, for the packages named or else for every\n"
      "installed package. Each problem is one line: the package, a colon and a blank, the path\n"
      "and another colon and blank when the problem is a path's, then what is wrong. The exit\n"
      "status is 1 when there is any";
  addRootFlag(*c);
  // The action keeps a reference to answer, so answer must outlive the command.
  c->action = [&answer](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string root = rootDirFlag(cmd);
    auto problems = underReadHold(root, [&] { return pkg::installer::CheckPackages(root, args); });
    if (!problems) return base::wrap("failed to check packages", problems.error());
    std::string out;
    for (const auto& p : *problems) {
      base::appendEscapedControls(out, p.package);
      out += ": ";
      // A problem without a path has two parts, not three: package "a" with what "w" gives "a: w",
      // and with path "/p" it gives "a: /p: w".
      if (!p.path.empty()) {
        base::appendEscapedControls(out, p.path);
        out += ": ";
      }
      base::appendEscapedControls(out, p.what);
      out += "\n";
    }
    // With no problems the status is left untouched and an empty string is written.
    if (!problems->empty()) answer.status = kExitNo;
    return base::writeOut(out);
  };
  return c;
}

}  // namespace query

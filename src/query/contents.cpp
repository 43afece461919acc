/*
 * Builds the contents command, which reads a package file without taking the read hold, since no
 * installed records are consulted. The record comes first and the payload entries after it,
 * gathered into one string and written at once. A refusal does not suppress the listing: it is
 * reported afterwards and turns the status to 1, whereas a package that cannot be read yields an
 * error and no listing.
 */
#include <cstdio>

#include "base/format.h"
#include "base/output.h"
#include "pkg/installer/query.h"
#include "query/commands.h"

namespace query {

std::unique_ptr<cli::Command> ContentsCmd(Answer& answer) {
  auto c = std::make_unique<cli::Command>();
  c->use = "contents <package-file>";
  c->shortText = "Show what a package file holds";
  c->longText =
      "Show the record of a package file as pkg info shows an installed one, then \"Entries (N):\"\n"
      "and one line per entry of its payload: its type, its mode in octal, its size (\"-\" when it is not\n"
      "known as read), its path, and \" -> \" and the target for a link. The package is read\n"
      "once, as install reads it; what install would refuse of it is said on standard error, and\n"
      "the exit status is then 1";
  c->args = cli::exactArgs(1);
  // Taken as every command takes it; the root is not looked at.
  addRootFlag(*c);
  c->action = [&answer](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    auto got = pkg::installer::ReadPackageContents(args[0]);
    if (!got) return base::wrap("failed to read package " + args[0], got.error());
    const auto& info = got->info;
    std::string out;
    // Values go through escaping so that a line break inside one cannot start a line of its own;
    // labels are fixed text.
    auto line = [&out](std::string_view label, std::string_view value) {
      out += label;
      base::appendEscapedControls(out, value);
      out += "\n";
    };
    line("Package: ", info.Name);
    line("Version: ", info.Version);
    if (!info.Description.empty()) line("Description: ", info.Description);
    if (!info.Dependencies.empty()) line("Dependencies: ", base::listV(info.Dependencies));
    line("Install date: ", info.InstallDate);
    out += "Files (" + std::to_string(info.Files.size()) + "):\n";
    for (const auto& f : info.Files) line("  ", f);
    out += "Entries (" + std::to_string(got->entries.size()) + "):\n";
    for (const auto& e : got->entries) {
      char mode[16];
      // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
      // 0100755 prints as 0755 and 04755 as 4755. At most four digits remain, so the buffer is
      // ample.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode & 07777));
      // A negative size means unknown and prints as "-", while an empty file prints 0. An entry of
      // mode 0644 and size 12 reads "0644 12" between its type and path.
      out += "  " + e.type + " " + mode + " " + (e.size < 0 ? std::string("-") : std::to_string(e.size)) + " ";
      base::appendEscapedControls(out, e.path);
      if (!e.target.empty()) {
        out += " -> ";
        base::appendEscapedControls(out, e.target);
      }
      out += "\n";
    }
    if (auto st = base::writeOut(out); !st) return st;
    // Reached only once the listing is written. The result of this second write is ignored, so the
    // status is set even if the message is lost.
    if (got->refusal) {
      (void)base::writeErr("install would fail: " + base::escapeControls(got->refusal->message()) + "\n");
      answer.status = kExitNo;
    }
    return {};
  };
  return c;
}

}  // namespace query

/*
 * Builds help and usage texts from a command's fields, children and flags. helpText puts the
 * description in front of usageText, which adds a section only when the command has something to
 * show in it. Both return strings and leave the printing to the caller.
 */
#include "cli/help.h"

#include <algorithm>

#include "base/text.h"
#include "cli/command.h"

namespace cli {

namespace {

std::string trimRight(const std::string& s) { return std::string(base::trimRight(s)); }

// Width of the name column: at least 11, or the longest sibling name. Unlisted siblings count too,
// so the column can be wider than the visible names need.
size_t namePadding(const Command& c) {
  size_t pad = 11;
  if (c.parent())
    for (const auto& sib : c.parent()->commands()) pad = std::max(pad, sib->name().size());
  return pad;
}

}  // namespace

std::string usageText(const Command& c) {
  std::string s = "Usage:";
  if (c.runnable()) s += "\n  " + c.useLine();
  const bool listed = c.hasAvailableSubCommands();
  if (listed) s += "\n  " + c.commandPath() + " [command]";
  if (listed) {
    s += "\n\nAvailable Commands:";
    for (const Command* child : c.sortedCommands()) {
      if (!child->isListed()) continue;
      std::string n = child->name();
      // The max keeps resize from cutting a name; "build" gets six blanks to reach 11.
      n.resize(std::max(n.size(), namePadding(*child)), ' ');
      s += "\n  " + n + " " + child->shortText;
    }
  }
  if (!c.flags().empty()) s += "\n\nFlags:\n" + trimRight(c.flags().usages());
  if (listed) s += "\n\nUse \"" + c.commandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string helpText(const Command& c) {
  std::string s;
  std::string desc = trimRight(c.longText.empty() ? c.shortText : c.longText);
  if (!desc.empty()) s += desc + "\n\n";
  if (c.runnable() || c.hasSubCommands()) s += usageText(c);
  return s;
}

}  // namespace cli

/*
 * Assembles the command tree and holds the root option its subcommands share. A subcommand
 * registers the option with addRootFlag while it is built, and its action reads it back through
 * rootDirFlag.
 */
#include "query/commands.h"

namespace query {

// The same Answer goes by reference to each subcommand, so it must live until the command has run.
std::unique_ptr<cli::Command> rootCmd(Answer& answer) {
  auto root = std::make_unique<cli::Command>();
  root->use = "pkg-query";
  root->shortText = "Ask what pkg installed under a root";
  root->longText =
      "Answers questions about the packages pkg installed under a root, reading its package database\n"
      "and changing nothing\n\n"
      "Exit status: 0 yes or clean, 1 no (a path without owner, a problem found, an install that\n"
      "would fail), 2 an install that would replace others' or unowned files, 3 pkg-query's own\n"
      "error\n";
  root->addCommand(OwnerCmd(answer));
  root->addCommand(DependsCmd(answer));
  root->addCommand(RdependsCmd(answer));
  root->addCommand(CheckCmd(answer));
  root->addCommand(ContentsCmd(answer));
  root->addCommand(ConflictsCmd(answer));
  return root;
}

void addRootFlag(cli::Command& c) { c.flags().addString("root", 'r', "/", "Root directory of the installed system"); }

std::string rootDirFlag(const cli::Command& c) {
  std::string root = c.flagString("root");
  // An explicitly empty value counts as "/", like the default.
  return root.empty() ? "/" : root;
}

}  // namespace query

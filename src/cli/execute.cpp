/*
 * Takes a command line from its words to a status. execute() first attaches the built-in commands,
 * because find() can only resolve to what is already in the tree, then passes the resolved command
 * and its words to runCommand(). That either runs the action or asks for help, and execute() alone
 * prints the outcome. Failed writes to the streams are ignored throughout.
 */
#include "cli/execute.h"

#include "base/format.h"
#include "cli/completion.h"
#include "cli/help.h"

namespace cli {

namespace {

std::unique_ptr<Command> newHelpCommand(const std::string& rootName) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->shortText = "Help about any command";
  help->longText = "Help provides help for any command in the application.\nSimply type " + rootName +
                   " help [path to command] for full details.";
  help->action = [](Command& c, const std::vector<std::string>& args) -> base::Status {
    Found f = find(c.root(), args);
    // An unknown topic still ends in success: the message and the top-level usage go to standard
    // error.
    if (f.cmd == nullptr || f.err) {
      (void)c.streams().err("Unknown help topic " + base::listBackQuoted(args) + "\n");
      (void)c.streams().err(usageText(c.root()));
      return {};
    }
    // Only the help command itself went through runCommand(), so the topic may still lack its
    // --help flag, which its text should list.
    f.cmd->initDefaultHelpFlag();
    (void)c.streams().out(helpText(*f.cmd));
    return {};
  };
  return help;
}

enum class Outcome { Ran, Help };

base::Result<Outcome> runCommand(Command& cmd, const std::vector<std::string>& words) {
  cmd.initDefaultHelpFlag();
  if (!cmd.disableFlagParsing) {
    if (auto st = cmd.flags().parse(words); !st) return st.error();
    // Tested before the argument rule, so "--help" alone works on a command with exactArgs(1)
    // instead of failing for want of a word.
    if (cmd.flagBool("help")) return Outcome::Help;
  }
  if (!cmd.runnable()) return Outcome::Help;
  const std::vector<std::string>& args = cmd.disableFlagParsing ? words : cmd.flags().args();
  if (auto st = validateArgs(cmd, args); !st) return st.error();
  if (auto st = cmd.action(cmd, args); !st) return st.error();
  return Outcome::Ran;
}

}  // namespace

void initDefaultHelpCmd(Command& root) {
  if (!root.hasSubCommands()) return;
  if (root.helpCommand) {
    // Detaching and attaching again moves help behind children added since, without creating a
    // second one.
    auto h = root.removeCommand(root.helpCommand);
    root.helpCommand = root.addCommand(std::move(h));
    return;
  }
  root.helpCommand = root.addCommand(newHelpCommand(root.name()));
}

base::Status execute(Command& root, const std::vector<std::string>& args) {
  initDefaultHelpCmd(root);
  initDefaultCompletionCmd(root);
  initCompleteRequestCmd(root, args);

  Found found = find(root, args);
  if (found.err) {
    // Resolution can fail without reaching any command; the hint then names the top level.
    Command& c = found.cmd ? *found.cmd : root;
    (void)root.streams().err("Error: " + found.err->message() + "\n");
    (void)root.streams().err("Run '" + c.commandPath() + " --help' for usage.\n");
    return *found.err;
  }
  Command& cmd = *found.cmd;
  auto r = runCommand(cmd, found.args);
  if (!r) {
    // Names and paths in the message may come from a package: their
    // controls are shown escaped, here and where main repeats it. (A
    // resolution failure's message has only quoted words and its own
    // suggestion lines.)
    base::Error shown(base::escapeControls(r.error().message()), r.error().code());
    (void)root.streams().err("Error: " + shown.message() + "\n");
    (void)root.streams().err(usageText(cmd) + "\n");
    return shown;
  }
  if (*r == Outcome::Help) (void)root.streams().out(helpText(cmd));
  return {};
}

}  // namespace cli

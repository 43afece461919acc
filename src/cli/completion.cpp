/*
 * Builds the completion command and its four shell children. The children share one builder and
 * differ in their long text and script function. Help texts are filled in while the tree is built,
 * but a script is produced when its action runs, from the top-level name at that moment, and goes
 * to the tree's output stream. The root therefore needs its use line, and any completion command
 * of its own, before initDefaultCompletionCmd() is called.
 */
#include "cli/completion.h"


namespace cli {

namespace {

// Replaces every "%[1]s" with name.
std::string fill(std::string text, const std::string& name) {
  const std::string marker = "%[1]s";
  // The search resumes after the inserted name, so a name containing the marker cannot loop. With
  // "app", the five marker characters at 0 become three and the search goes on from 3.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + name.size())) {
    text.replace(at, marker.size(), name);
  }
  return text;
}

// A template for fill(), like the three texts below. The sub-command words in it are literal and
// have to match the use lines set in initDefaultCompletionCmd().
const char* const kBashLong =
    "Generate the autocompletion script for the bash shell.\n\n"
    "This script depends on the 'bash-completion' package.\n"
    "If it is not installed already, you can install it via your OS's package manager.\n\n"
    "To load completions in your current shell session:\n\n"
    "\tsource <(%[1]s completion bash)\n\n"
    "To load completions for every new session, execute once:\n\n"
    "#### Linux:\n\n"
    "\t%[1]s completion bash > /etc/bash_completion.d/%[1]s\n\n"
    "#### macOS:\n\n"
    "\t%[1]s completion bash > $(brew --prefix)/etc/bash_completion.d/%[1]s\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

// The shell's own "${fpath[1]}" comes through untouched, since fill() replaces nothing but the
// exact marker.
const char* const kZshLong =
    "Generate the autocompletion script for the zsh shell.\n\n"
    "If shell completion is not already enabled in your environment you will need\n"
    "to enable it.  You can execute the following once:\n\n"
    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
    "To load completions in your current shell session:\n\n"
    "\tsource <(%[1]s completion zsh)\n\n"
    "To load completions for every new session, execute once:\n\n"
    "#### Linux:\n\n"
    "\t%[1]s completion zsh > \"${fpath[1]}/_%[1]s\"\n\n"
    "#### macOS:\n\n"
    "\t%[1]s completion zsh > $(brew --prefix)/share/zsh/site-functions/_%[1]s\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

// The file name repeats the command name because fish loads completions by it.
const char* const kFishLong =
    "Generate the autocompletion script for the fish shell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t%[1]s completion fish | source\n\n"
    "To load completions for every new session, execute once:\n\n"
    "\t%[1]s completion fish > ~/.config/fish/completions/%[1]s.fish\n\n"
    "You will need to start a new shell for this setup to take effect.\n";

const char* const kPowershellLong =
    "Generate the autocompletion script for powershell.\n\n"
    "To load completions in your current shell session:\n\n"
    "\t%[1]s completion powershell | Out-String | Invoke-Expression\n\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n";

using ScriptFn = std::string (*)(const std::string&, bool);

std::unique_ptr<Command> shellCommand(const std::string& shell, const std::string& shortShell, const char* longText,
                                      const std::string& rootName, ScriptFn script) {
  auto c = std::make_unique<Command>();
  c->use = shell;
  c->shortText = "Generate the autocompletion script for " + shortShell;
  c->longText = fill(longText, rootName);
  c->args = noArgs();
  c->flags().addBool("no-descriptions", 0, false, "disable completion descriptions");
  // The name is read through cmd.root() at run time: while this is being built, the command has no
  // parent and would be its own root. The flag is negative and the script's parameter positive,
  // hence the negation.
  c->action = [script](Command& cmd, const std::vector<std::string>&) -> base::Status {
    return cmd.streams().out(script(cmd.root().name(), !cmd.flagBool("no-descriptions")));
  };
  return c;
}

}  // namespace

void initDefaultCompletionCmd(Command& root) {
  // An alias blocks it as well. findNext() takes the first match in attachment order, so a second
  // command of this name could not be reached by it.
  for (const auto& c : root.commands())
    if (c->name() == "completion" || c->hasAlias("completion")) return;
  const std::string name = root.name();
  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->shortText = "Generate the autocompletion script for the specified shell";
  completion->longText = fill(
      "Generate the autocompletion script for %[1]s for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      name);
  // With no action set, this command is listed through its children; the rule refuses a word that
  // matches none of them.
  completion->args = noArgs();
  auto bash = shellCommand("bash", "bash", kBashLong, name, bashScript);
  // Its use line ends at "completion bash", while the other three get " [flags]" added for the
  // flag they share.
  bash->disableFlagsInUseLine = true;
  completion->addCommand(std::move(bash));
  completion->addCommand(shellCommand("zsh", "zsh", kZshLong, name, zshScript));
  completion->addCommand(shellCommand("fish", "fish", kFishLong, name, fishScript));
  completion->addCommand(shellCommand("powershell", "powershell", kPowershellLong, name, powershellScript));
  // The children's parent pointers stay right, since moving the unique_ptr leaves the command at
  // its address.
  root.addCommand(std::move(completion));
}

}  // namespace cli

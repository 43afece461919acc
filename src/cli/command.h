// The command tree: use line, texts, argument rule, flags and action of
// each command, and how the words of a command line resolve to one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/flags.h"

namespace cli {

class Command;

// Where a command tree writes help, completion output and diagnostics, and
// where completion requests read the environment: the process's own unless
// the top-level command names another (tests and fuzzing keep it in memory).
class Io {
 public:
  virtual ~Io() = default;
  virtual base::Status out(std::string_view s);
  virtual base::Status err(std::string_view s);
  // "" when the variable is unset.
  virtual std::string env(const std::string& name);
};

using Action = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;
using ArgRule = std::function<base::Status(const Command& cmd, const std::vector<std::string>& args)>;

ArgRule exactArgs(int n);
ArgRule minimumNArgs(int n);
// Any positional word is an "unknown command".
ArgRule noArgs();

class Command {
 public:
  std::string use;
  std::string shortText;
  std::string longText;
  std::vector<std::string> aliases;
  ArgRule args;   // none: any words (the top level checks them while resolving)
  Action action;  // none: the command only shows its help
  bool hidden = false;
  bool disableFlagParsing = false;
  bool disableFlagsInUseLine = false;

  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  // Value of a defined flag.
  std::string flagString(const std::string& name) const;
  bool flagBool(const std::string& name) const;

  Command* addCommand(std::unique_ptr<Command> child);
  // Detaches child and hands it back.
  std::unique_ptr<Command> removeCommand(Command* child);
  // In attachment order.
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // In name order.
  std::vector<Command*> sortedCommands() const;

  Command* parent() const { return parent_; }
  Command& root();
  std::string name() const;
  bool hasAlias(const std::string& s) const;
  std::string commandPath() const;
  std::string useLine() const;

  bool runnable() const { return static_cast<bool>(action); }
  bool hasSubCommands() const { return !children_.empty(); }
  // Listed in help: not hidden, not `help`, and runnable or with listed children.
  bool isAvailable() const;
  bool hasAvailableSubCommands() const;
  bool isHelpCommand() const;
  // Shown in a command listing: available, or the `help` command.
  bool isListed() const { return isAvailable() || isHelpCommand(); }

  // Adds -h/--help ("help for NAME") unless the command has it.
  void initDefaultHelpFlag();

  // The `help` command attached to this (top-level) command, if any.
  Command* helpCommand = nullptr;
  // Set on the top-level command; none: the process's streams.
  Io* io = nullptr;
  // The top-level command's Io.
  Io& streams();

 private:
  FlagSet flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

// Words left once flags (and the words they take) are removed, judged by
// the flags c defines at this moment.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c);

struct Found {
  Command* cmd = nullptr;
  std::vector<std::string> args;  // the words the command receives, flags included
  std::optional<base::Error> err;
};

// Resolves the words level by level from root.
Found find(Command& root, const std::vector<std::string>& args);

// Runs the argument rule.
base::Status validateArgs(const Command& c, const std::vector<std::string>& args);

}  // namespace cli

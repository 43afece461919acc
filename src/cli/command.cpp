/*
 * Keeps commands in a tree and resolves a command line to one node of it. Parents own their
 * children, while each child holds a plain pointer back up, which the path, root and stream
 * lookups climb. find() goes down one level at a time: stripFlags() picks the plain words by the
 * current command's flags, the first is matched to a child, and argsMinusFirst() drops it before
 * the next round. Flags must be defined before resolving, as an undefined one can swallow a
 * command word.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/output.h"
#include "base/text.h"
#include "cli/suggest.h"

namespace cli {

base::Status Io::out(std::string_view s) { return base::writeOut(s); }
base::Status Io::err(std::string_view s) { return base::writeErr(s); }
std::string Io::env(const std::string& name) { return base::env(name.c_str()); }

// Reads io at the top of the tree alone, so one set on a nested command has no effect here. Trees
// without one share the static object.
Io& Command::streams() {
  static Io process;
  Command& r = root();
  return r.io ? *r.io : process;
}

ArgRule exactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (static_cast<int>(args.size()) != n) {
      return base::Error("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    }
    return {};
  };
}

ArgRule minimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (static_cast<int>(args.size()) < n) {
      return base::Error("requires at least " + std::to_string(n) + " arg(s), only received " +
                         std::to_string(args.size()));
    }
    return {};
  };
}

ArgRule noArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> base::Status {
    if (!args.empty()) {
      return base::Error("unknown command " + base::quote(args[0]) + " for " + base::quote(c.commandPath()));
    }
    return {};
  };
}

std::string Command::flagString(const std::string& name) const {
  const Flag* f = flags_.lookup(name);
  return f ? f->value : std::string();
}

// Compares the stored text with "true" exactly. An undefined flag gives false, and so does a
// string flag that happens to hold "true".
bool Command::flagBool(const std::string& name) const {
  const Flag* f = flags_.lookup(name);
  return f && f->isBool && f->value == "true";
}

Command* Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // This pointer survives growth of children_, because the vector moves the unique_ptrs and not
  // the commands they own.
  return children_.back().get();
}

std::unique_ptr<Command> Command::removeCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      // Ownership has to leave the vector first, or erase() would destroy the child being handed
      // back.
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

std::vector<Command*> Command::sortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

bool Command::hasAlias(const std::string& s) const {
  return std::find(aliases.begin(), aliases.end(), s) != aliases.end();
}

std::string Command::commandPath() const {
  if (parent_) return parent_->commandPath() + " " + name();
  return name();
}

// A command "zsh" with a flag, under "app completion", gives "app completion zsh [flags]".
std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use : use;
  if (disableFlagsInUseLine) return line;
  if (!flags_.empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::isHelpCommand() const { return parent_ && parent_->helpCommand == this; }

// Recurses through hasAvailableSubCommands(): a command without an action is listed while some
// child is, and a hidden one does not count for its parent, whatever it has below.
bool Command::isAvailable() const {
  if (hidden || isHelpCommand()) return false;
  return runnable() || hasAvailableSubCommands();
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->isAvailable(); });
}

void Command::initDefaultHelpFlag() {
  if (flags_.lookup("help") == nullptr) flags_.addBool("help", 'h', false, "help for " + name());
}

namespace {

// A flag word that takes the next word as its value, by the flags c has now.
bool takesNextWord(const std::string& s, const Command& c) {
  // A two-letter word takes the next one even as "-=".
  if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
    const Flag* f = c.flags().lookupShort(s[1]);
    // An unknown letter counts as taking a value: with no "-x" defined, "-x build" hides build.
    return !(f && f->isBool);
  }
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) {
    const Flag* f = c.flags().lookup(std::string_view(s).substr(2));
    return !(f && f->isBool);
  }
  return false;
}

// args without the first occurrence of x that is not a flag or a flag's value.
std::vector<std::string> argsMinusFirst(const std::vector<std::string>& args, const std::string& x, const Command& c) {
  // Goes by position, not by text alone: if --root takes a value, removing build from "--root
  // build build" drops the last word and leaves the flag its value.
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    // Tested before takesNextWord(), which would look up an empty flag name for "--" and, finding
    // none, claim the next word.
    if (s == "--") break;
    if (takesNextWord(s, c)) {
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* findNext(Command& c, const std::string& next) {
  for (const auto& child : c.commands())
    if (child->name() == next || child->hasAlias(next)) return child.get();
  return nullptr;
}

}  // namespace

std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> commands;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (takesNextWord(s, c) && s.starts_with("-")) {
      if (i >= args.size()) break;
      ++i;
      continue;
    }
    // Empty words and a lone "-" are dropped here too.
    if (!s.empty() && !s.starts_with("-")) commands.push_back(s);
  }
  return commands;
}

Found find(Command& root, const std::vector<std::string>& args) {
  Command* c = &root;
  std::vector<std::string> words = args;
  for (;;) {
    // Flags typed before a sub-command stay in words, so each level judges them again by its own
    // definitions.
    auto left = stripFlags(words, *c);
    if (left.empty()) break;
    Command* next = findNext(*c, left[0]);
    if (next == nullptr) break;
    // Relies on argsMinusFirst() skipping flags and values by the same rule as stripFlags(); if
    // the two differed, the matched word could stay and be resolved again one level down.
    words = argsMinusFirst(words, left[0], *c);
    c = next;
  }
  // cmd stays set even when err is filled in below, so callers have to check err as well.
  Found out{c, words, std::nullopt};
  if (!c->args) {
    // Without an argument rule, only the top level refuses stray words.
    auto left = stripFlags(words, *c);
    if (c->hasSubCommands() && c->parent() == nullptr && !left.empty()) {
      out.err = base::Error("unknown command " + base::quote(left[0]) + " for " + base::quote(c->commandPath()) +
                            suggestionText(*c, left[0]));
    }
  }
  return out;
}

base::Status validateArgs(const Command& c, const std::vector<std::string>& args) {
  // Calling an empty std::function throws, so a missing rule is answered here.
  if (!c.args) return {};
  return c.args(c, args);
}

}  // namespace cli

// The hidden request command the completion scripts call: it resolves the
// words typed so far, works out what the partial word can become and prints
// the candidates and the directive line.
#include <fcntl.h>

#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "cli/completion.h"

namespace cli {

namespace {

std::string directiveNames(int d) {
  static constexpr struct {
    int bit;
    const char* name;
  } kNames[] = {
      {kDirectiveError, "ShellCompDirectiveError"},
      {kDirectiveNoSpace, "ShellCompDirectiveNoSpace"},
      {kDirectiveNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kDirectiveFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kDirectiveKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if ((d & n.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += n.name;
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}


// "[Error] MSG" inside "[Debug] ...", on standard error and appended to
// BASH_COMP_DEBUG_FILE when that names a file we can open.
void diagnostic(Io& io, const std::string& msg) {
  const std::string line = "[Debug] [Error] " + msg + "\n";
  if (std::string path = io.env("BASH_COMP_DEBUG_FILE"); !path.empty()) {
    // Non-blocking, so that a FIFO nobody reads cannot stall the shell.
    if (auto fd = base::openFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0644)) {
      (void)base::writeAll(fd->get(), line, path);
    }
  }
  (void)io.err(line);
}

// PKG_COMPLETION_DESCRIPTIONS for the top-level name pkg.
std::string descriptionsVar(const std::string& rootName) {
  std::string v;
  for (char ch : rootName) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    v += keep ? ch : '_';
  }
  return v + "_COMPLETION_DESCRIPTIONS";
}

// The program-independent fallback, read when the program's own variable is empty.
constexpr const char* kGenericDescriptionsVar = "CLI_COMPLETION_DESCRIPTIONS";

bool descriptionsWanted(Io& io, const std::string& rootName) {
  std::string v = io.env(descriptionsVar(rootName));
  if (v.empty()) v = io.env(kGenericDescriptionsVar);
  if (v.empty()) return true;
  auto b = parseBool(v);
  return !b || *b;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The candidate as printed: without its description when those are off,
// only its first line, surrounding white space trimmed.
std::string outputForm(std::string c, bool includeDesc) {
  if (!includeDesc) c = c.substr(0, c.find('\t'));
  c = c.substr(0, c.find('\n'));
  size_t b = 0, e = c.size();
  while (b < e && isSpace(c[b])) ++b;
  while (e > b && isSpace(c[e - 1])) --e;
  return c.substr(b, e - b);
}

// Listed children of c whose names begin with prefix, in name order; sets
// NoFileComp when c has any listed child.
void childCandidates(const Command& c, const std::string& prefix, std::vector<std::string>& out, int& directive) {
  for (const Command* child : c.sortedCommands()) {
    if (!child->isListed()) continue;
    directive |= kDirectiveNoFileComp;
    if (child->name().starts_with(prefix)) out.push_back(child->name() + "\t" + child->shortText);
  }
}

// A copy of the flag definitions (no values), to try a parse without
// touching the command's own flags.
void copyDefinitions(const FlagSet& from, FlagSet& to) {
  for (const Flag* f : from.sorted()) {
    if (f->isBool) {
      to.addBool(f->name, f->shorthand, f->defValue == "true", f->usage);
    } else {
      to.addString(f->name, f->shorthand, f->defValue, f->usage);
    }
  }
}

// Whether "--" ends the flags among words, as the command's parse reads them.
bool dashTyped(const FlagSet& flags, const std::vector<std::string>& words) {
  FlagSet trial;
  copyDefinitions(flags, trial);
  return trial.parse(words) && trial.argsLenAtDash() >= 0;
}

// What a flag word says about the word after it, or about the value it
// carries after "=".
struct FlagContext {
  const Flag* valueFlag = nullptr;  // the partial word is this flag's value
  std::string unknown;              // a flag the command does not have
};

// Walks the letters of a short-flag group ("-hr"): boolean letters go on, a
// value-taking letter takes the rest of the word. When the group is the
// partial word (up to its "="), a value-taking letter anywhere means its
// value is being typed; when it is the previous word, only a last letter
// leaves its value to the partial word.
FlagContext shortGroup(const FlagSet& flags, std::string_view letters, bool inPartial) {
  FlagContext fc;
  for (size_t i = 0; i < letters.size(); ++i) {
    const Flag* f = flags.lookupShort(letters[i]);
    if (f == nullptr) {
      fc.unknown = std::string(1, letters[i]);
      return fc;
    }
    if (f->isBool) continue;
    if (inPartial || i + 1 == letters.size()) fc.valueFlag = f;
    return fc;
  }
  return fc;
}

// A long flag name: unknown, value-taking, or neither. A name that begins
// with "-" is bad syntax, which the parse reports if it gets to see it.
FlagContext longFlag(const FlagSet& flags, const std::string& name) {
  FlagContext fc;
  if (name.empty() || name[0] == '-') return fc;
  const Flag* f = flags.lookup(name);
  if (f == nullptr) {
    fc.unknown = name;
  } else if (!f->isBool) {
    fc.valueFlag = f;
  }
  return fc;
}

// The partial word written as a flag with "=" ("--root=/m", "-r=/m").
FlagContext fromPartial(const FlagSet& flags, const std::string& partial) {
  const size_t eq = partial.find('=');
  if (partial.starts_with("--")) return longFlag(flags, partial.substr(2, eq - 2));
  return shortGroup(flags, std::string_view(partial).substr(1, eq - 1), true);
}

// The last typed word, when it is a flag word without "=" that may still
// need the partial word as its value.
FlagContext fromPrevious(const FlagSet& flags, const std::string& prev) {
  if (prev.size() < 2 || prev[0] != '-' || prev == "--" || prev.find('=') != std::string::npos) return {};
  if (prev.starts_with("--")) return longFlag(flags, prev.substr(2));
  return shortGroup(flags, std::string_view(prev).substr(1), false);
}

// Flags not given yet, in name order, long form then short form, each
// when it begins with partial.
std::vector<std::string> flagNames(const FlagSet& flags, const std::string& partial) {
  std::vector<std::string> out;
  for (const Flag* f : flags.sorted()) {
    if (f->changed) continue;
    const std::string lng = "--" + f->name;
    if (lng.starts_with(partial)) out.push_back(lng + "\t" + f->usage);
    if (f->shorthand == 0) continue;
    const std::string shrt = std::string("-") + f->shorthand;
    if (shrt.starts_with(partial)) out.push_back(shrt + "\t" + f->usage);
  }
  return out;
}

struct Reply {
  std::vector<std::string> candidates;
  int directive = kDirectiveDefault;
};

bool isCompletionCmd(const Command& c, const Command& root) {
  for (const Command* p = &c; p != nullptr; p = p->parent()) {
    if (p->parent() == &root) return p->name() == "completion";
  }
  return false;
}

Reply candidates(Command& root, const std::vector<std::string>& words) {
  Reply r;
  const std::vector<std::string> typed(words.begin(), words.end() - 1);
  const std::string& partial = words.back();

  Found found = find(root, typed);
  if (found.cmd == nullptr || found.err) {
    diagnostic(root.streams(), "unable to find a command for arguments: " + base::listV(typed));
    return r;
  }
  Command& cmd = *found.cmd;
  cmd.initDefaultHelpFlag();

  std::vector<std::string> positional = found.args;
  if (!cmd.disableFlagParsing) {
    FlagSet& flags = cmd.flags();
    const bool dash = dashTyped(flags, found.args);
    std::vector<std::string> parseWords = found.args;
    FlagContext fc;
    if (!dash) {
      if (partial.starts_with("-") && partial.find('=') != std::string::npos) {
        fc = fromPartial(flags, partial);
      } else if (!parseWords.empty()) {
        fc = fromPrevious(flags, parseWords.back());
        // The flag waiting for its value would make the parse fail.
        if (fc.valueFlag) parseWords.pop_back();
      }
    }
    // Named before the parse, which would only see an unknown flag in the
    // preceding word and give the generic text.
    if (!fc.unknown.empty()) {
      diagnostic(root.streams(), "Subcommand '" + cmd.name() + "' does not support flag '" + fc.unknown + "'");
      return r;
    }
    if (auto st = flags.parse(parseWords); !st) {
      diagnostic(root.streams(), "Error while parsing flags from args " + base::listV(parseWords) + ": " + st.error().message());
      return r;
    }
    if (cmd.flagBool("help")) {
      r.directive = kDirectiveNoFileComp;
      return r;
    }
    // The shell offers file names for a flag's value.
    if (fc.valueFlag) return r;
    if (!dash && partial.starts_with("-") && partial.find('=') == std::string::npos) {
      r.candidates = flagNames(flags, partial);
      r.directive = kDirectiveNoFileComp;
      return r;
    }
    positional = flags.args();
  }

  if (positional.empty()) childCandidates(cmd, partial, r.candidates, r.directive);

  if (cmd.isHelpCommand()) {
    r.directive = kDirectiveNoFileComp;
    Found topic = find(root, positional);
    if (topic.cmd != nullptr && !topic.err) {
      int ignored = 0;
      childCandidates(*topic.cmd, partial, r.candidates, ignored);
    }
  } else if (isCompletionCmd(cmd, root)) {
    r.directive = kDirectiveNoFileComp;
  }
  return r;
}

base::Status completeAction(Command& self, const std::vector<std::string>& args, bool noDescName) {
  Command& root = self.root();
  const bool includeDesc = !noDescName && descriptionsWanted(root.streams(), root.name());
  Reply r = candidates(root, args);
  std::string out;
  for (const auto& c : r.candidates) out += outputForm(c, includeDesc) + "\n";
  out += ":" + std::to_string(r.directive) + "\n";
  // The scripts read what arrives; a failed write leaves them nothing to do.
  (void)root.streams().out(out);
  (void)root.streams().err("Completion ended with directive: " + directiveNames(r.directive) + "\n");
  return {};
}

}  // namespace

void initCompleteRequestCmd(Command& root, const std::vector<std::string>& args) {
  // The name the request came under decides about descriptions.
  const std::vector<std::string> words = stripFlags(args, root);
  const bool noDescName = !words.empty() && words[0] == kCompleteRequestNoDescCmd;

  auto req = std::make_unique<Command>();
  req->use = std::string(kCompleteRequestCmd) + " [command-line]";
  req->aliases = {kCompleteRequestNoDescCmd};
  req->shortText = "Request shell completion choices for the specified command-line";
  req->longText = std::string(kCompleteRequestCmd) +
                  " is a special command that is used by the shell completion logic\n"
                  "to request completion choices for the specified command-line.";
  req->hidden = true;
  req->disableFlagParsing = true;
  req->disableFlagsInUseLine = true;
  req->args = minimumNArgs(1);
  req->action = [noDescName](Command& self, const std::vector<std::string>& a) {
    return completeAction(self, a, noDescName);
  };
  Command* attached = root.addCommand(std::move(req));
  if (find(root, args).cmd != attached) (void)root.removeCommand(attached);
}

}  // namespace cli

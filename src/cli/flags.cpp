/*
 * Stores the flags of one command and parses its words into flag values and positional arguments.
 * parse walks the words with a shared position and sends each flag word to parseLong or
 * parseShort, which may advance that position to take the next word as a value. Both store through
 * set, the one place where boolean text is checked. The first bad word ends the parse, and flags
 * set before it keep their new values.
 */
#include "cli/flags.h"

#include <algorithm>

#include "base/format.h"

namespace cli {

base::Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return base::Error("parsing " + base::quote(s) + ": invalid syntax");
}

// Value and default start out equal. The returned reference survives later additions, because the
// vector holds pointers and growing it does not move the Flag. Names are not checked for
// duplicates; lookup returns the one added first.
Flag& FlagSet::addString(std::string name, char shorthand, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->defValue = def;
  f->value = std::move(def);
  f->usage = std::move(usage);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::addBool(std::string name, char shorthand, bool def, std::string usage) {
  // Booleans are kept as the text "true" or "false", the same two spellings that set writes.
  Flag& f = addString(std::move(name), shorthand, def ? "true" : "false", std::move(usage));
  f.isBool = true;
  return f;
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::lookupShort(char c) const {
  // Zero marks a flag without a short form, so searching for it would match the first such flag.
  if (c == 0) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

std::vector<const Flag*> FlagSet::sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Normalises booleans, so "T" and "1" are both stored as "true". On a bad value neither value nor
// changed is touched.
base::Status FlagSet::set(Flag& f, const std::string& value) {
  if (f.isBool) {
    auto b = parseBool(value);
    if (!b) {
      std::string flagName = f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
      return base::Error("invalid argument " + base::quote(value) + " for " + base::quote(flagName) +
                         " flag: " + b.error().message());
    }
    f.value = *b ? "true" : "false";
  } else {
    f.value = value;
  }
  f.changed = true;
  return {};
}

base::Status FlagSet::parseLong(const std::string& word, std::vector<std::string>& rest, size_t& pos) {
  std::string name = word.substr(2);
  // Rejects words such as "---x" and "--=x", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Error("bad flag syntax: " + word);
  std::string value;
  bool hasValue = false;
  // Splits at the first "=": "--root=/a=b" gives the name root and the value "/a=b". "--root=" is
  // an explicit empty value, so hasValue keeps the next word from being taken.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  Flag* f = lookup(name);
  if (f == nullptr) return base::Error("unknown flag: --" + name);
  if (!hasValue) {
    // A boolean does not take the next word: in "--help false" the word false stays positional.
    if (f->isBool) {
      value = "true";
    } else if (pos < rest.size()) {
      value = rest[pos++];
    } else {
      return base::Error("flag needs an argument: " + word);
    }
  }
  return set(*f, value);
}

// Handles one word of grouped letters from left to right. Boolean letters pass on to the next
// letter, while a flag that needs a value takes the rest of the word: "-r/mnt" and "-r=/mnt" both
// give "/mnt", and a bare "-r" takes the following word.
base::Status FlagSet::parseShort(const std::string& word, std::vector<std::string>& rest, size_t& pos) {
  std::string_view shorthands = std::string_view(word).substr(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* f = lookupShort(c);
    if (f == nullptr) {
      return base::Error("unknown shorthand flag: " + base::quoteRune(static_cast<unsigned char>(c)) + " in -" +
                         std::string(shorthands));
    }
    std::string value;
    std::string_view next = shorthands.substr(1);
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      next = {};
    } else if (f->isBool) {
      value = "true";
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      next = {};
    } else if (pos < rest.size()) {
      value = rest[pos++];
    } else {
      return base::Error("flag needs an argument: " + base::quoteRune(static_cast<unsigned char>(c)) + " in -" +
                         std::string(shorthands));
    }
    if (auto st = set(*f, value); !st) return st;
    shorthands = next;
  }
  return {};
}

base::Status FlagSet::parse(const std::vector<std::string>& words) {
  // Only the positional state is reset here; flag values and changed marks from an earlier parse
  // remain.
  args_.clear();
  argsLenAtDash_ = -1;
  std::vector<std::string> rest = words;
  size_t pos = 0;
  while (pos < rest.size()) {
    const std::string s = rest[pos++];
    // An empty word and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    base::Status st;
    if (s[1] == '-') {
      if (s.size() == 2) {
        // For "a -- -b" this records 1, and the words after the dashes are appended unparsed,
        // giving the arguments a and -b.
        argsLenAtDash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), rest.begin() + static_cast<std::ptrdiff_t>(pos), rest.end());
        break;
      }
      st = parseLong(s, rest, pos);
    } else {
      st = parseShort(s, rest, pos);
    }
    if (!st) return st;
  }
  return {};
}

std::string FlagSet::usages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* f : sorted()) {
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (!f->isBool) left += " string";
    std::string usage = f->usage;
    if (!f->isBool && !f->defValue.empty()) usage += " (default " + base::quote(f->defValue) + ")";
    if (f->isBool && f->defValue != "false") usage += " (default " + f->defValue + ")";
    maxlen = std::max(maxlen, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    out += left;
    // Pads to the widest left column plus three blanks. With "  -r, --root string" (19 characters)
    // as the widest, "  -h, --help" (12) is followed by 19 - 12 + 3 = 10 blanks.
    out.append(maxlen - left.size() + 3, ' ');
    out += usage;
    out += '\n';
  }
  return out;
}

}  // namespace cli

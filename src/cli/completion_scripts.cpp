// The completion scripts of the four shells, kept as files in
// src/cli/completion/ and embedded at build time. Each one runs the request
// command with the words typed so far (the last one partial), reads the
// candidate lines and the final ":N" line and applies the directive bits
// (completion.h): error, no space, no file names, the candidates are
// file-name extensions, directories only (a single candidate names the
// directory to look in), keep the candidates' order.
#include <string>
#include <string_view>

#include "cli/completion.h"
#include "cli/completion_texts.h"

namespace cli {

namespace {

// The top-level name as a shell function-name part.
std::string identifier(const std::string& name) {
  std::string id;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += ok ? c : '_';
  }
  return id;
}

// Fills {{NAME}} (the top-level name), {{FN}} (the same as an identifier),
// {{REQ}} (the request command the script calls) and the directive bits.
std::string fill(std::string_view tmpl, const std::string& name, bool includeDesc) {
  const std::string fields[][2] = {
      {"{{NAME}}", name},
      {"{{FN}}", identifier(name)},
      {"{{REQ}}", includeDesc ? kCompleteRequestCmd : kCompleteRequestNoDescCmd},
      {"{{ERROR}}", std::to_string(kDirectiveError)},
      {"{{NO_SPACE}}", std::to_string(kDirectiveNoSpace)},
      {"{{NO_FILE_COMP}}", std::to_string(kDirectiveNoFileComp)},
      {"{{FILTER_FILE_EXT}}", std::to_string(kDirectiveFilterFileExt)},
      {"{{FILTER_DIRS}}", std::to_string(kDirectiveFilterDirs)},
      {"{{KEEP_ORDER}}", std::to_string(kDirectiveKeepOrder)},
  };
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t i = 0;
  while (i < tmpl.size()) {
    bool filled = false;
    if (tmpl[i] == '{') {
      for (const auto& [key, value] : fields) {
        if (tmpl.compare(i, key.size(), key) == 0) {
          out += value;
          i += key.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::string bashScript(const std::string& name, bool includeDesc) { return fill(texts::kBash, name, includeDesc); }
std::string zshScript(const std::string& name, bool includeDesc) { return fill(texts::kZsh, name, includeDesc); }
std::string fishScript(const std::string& name, bool includeDesc) { return fill(texts::kFish, name, includeDesc); }
std::string powershellScript(const std::string& name, bool includeDesc) {
  return fill(texts::kPowershell, name, includeDesc);
}

}  // namespace cli

// The command line over any argument vector (the input split at NUL bytes):
// resolution, flag parsing, help, the argument rules, the completion
// command and the hidden completion request, all written to memory. The
// five commands' actions are replaced by ones that only note they ran, so
// nothing touches the file system. An input whose first word begins with
// "env:" sets the completion-descriptions variable to the rest of that word.
#include "cli/execute.h"
#include "cmd/commands.h"
#include "support.h"

namespace {

class MemoryIo : public cli::Io {
 public:
  std::string outText, errText, descriptions;
  base::Status out(std::string_view s) override {
    outText += s;
    return {};
  }
  base::Status err(std::string_view s) override {
    errText += s;
    return {};
  }
  std::string env(const std::string& name) override {
    return name == "PKG_COMPLETION_DESCRIPTIONS" ? descriptions : std::string();
  }
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), std::string_view("\0", 1));
  if (size == 0) args.clear();
  MemoryIo io;
  if (!args.empty() && args[0].rfind("env:", 0) == 0) {
    io.descriptions = args[0].substr(4);
    args.erase(args.begin());
  }
  auto root = cmd::rootCmd();
  root->io = &io;
  int ran = 0;
  for (const auto& c : root->commands()) {
    c->action = [&ran](cli::Command&, const std::vector<std::string>&) -> base::Status {
      ++ran;
      return {};
    };
  }
  auto st = cli::execute(*root, args);
  if (ran > 1) fuzz::fail("more than one action ran");
  if (!st) {
    if (ran != 0) fuzz::fail("an action ran, yet the line failed");
    if (!contains(io.errText, "Error: " + st.error().message() + "\n")) fuzz::fail("failure not reported", io.errText);
  } else if (!io.errText.empty() && io.errText.rfind("Error: ", 0) == 0) {
    fuzz::fail("success with an error report", io.errText);
  }
  // A completion request (its report is the last line on standard error)
  // always ends its answer with the directive line.
  const std::string& e = io.errText;
  const size_t lastLine = e.size() < 2 ? 0 : e.rfind('\n', e.size() - 2) + 1;  // npos + 1 is 0
  if (st && e.compare(lastLine, 33, "Completion ended with directive: ") == 0) {
    const std::string& o = io.outText;
    size_t colon = o.rfind("\n:", o.size() >= 2 ? o.size() - 2 : 0);
    if (o.empty() || o.back() != '\n' || (o[0] != ':' && colon == std::string::npos))
      fuzz::fail("completion answer without its directive", o);
  }
  return 0;
}

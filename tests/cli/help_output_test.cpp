// Help as printed by the binary: every way of asking, every layout.
#include <gtest/gtest.h>

#include "expected_texts.h"
#include "support/run.h"

namespace {

using testsupport::runPkg;

// The words after the program name and the complete standard output they must give. Status 0 and
// an empty error stream are expected of every row, so the struct has no fields for them.
struct HelpCase {
  std::vector<std::string> args;
  std::string out;
};

// Position decides whose help appears: {"--help", "build"} prints the top level's, since the flag
// comes before the command name, while {"build", "--help"} prints build's. Surplus words do no
// harm once help is asked for, as in {"help", "build", "x"}.
TEST(HelpOutputTest, WaysOfAskingForHelp) {
  const std::string helpHelp =
      "Help provides help for any command in the application.\n"
      "Simply type pkg help [path to command] for full details.\n"
      "\n"
      "Usage:\n"
      "  pkg help [command] [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for help\n";
  // Expected for three rows: completion alone, completion with an unknown word, and through the
  // help command. An unknown word here yields help and status 0, unlike an unknown word at the top
  // level, which resolves to an error.
  const std::string completionHelp =
      "Generate the autocompletion script for pkg for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n"
      "\n"
      "Usage:\n"
      "  pkg completion [command]\n"
      "\n"
      "Available Commands:\n"
      "  bash        Generate the autocompletion script for bash\n"
      "  fish        Generate the autocompletion script for fish\n"
      "  powershell  Generate the autocompletion script for powershell\n"
      "  zsh         Generate the autocompletion script for zsh\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for completion\n"
      "\n"
      "Use \"pkg completion [command] --help\" for more information about a command.\n";
  // Texts shared with other commands come from clitexts. The short description and empty line of
  // remove, info and list are spelled out here, because rootFlagUsage() starts at "Usage:".
  const HelpCase cases[] = {
      {{}, clitexts::kRootHelp},
      {{""}, clitexts::kRootHelp},
      {{"-h"}, clitexts::kRootHelp},
      {{"--help"}, clitexts::kRootHelp},
      {{"help"}, clitexts::kRootHelp},
      {{"--help", "build"}, clitexts::kRootHelp},
      {{"-h", "build"}, clitexts::kRootHelp},
      {{"build", "--help"}, clitexts::kBuildHelp},
      {{"build", "-h"}, clitexts::kBuildHelp},
      {{"help", "build"}, clitexts::kBuildHelp},
      {{"help", "build", "x"}, clitexts::kBuildHelp},
      {{"build", "--help", "a", "b", "c"}, clitexts::kBuildHelp},
      {{"install", "--help"}, clitexts::kInstallHelp},
      {{"remove", "-h"}, "Remove an installed package\n\n" + clitexts::rootFlagUsage("remove <package>", "remove")},
      {{"help", "info"}, "Show information about an installed package\n\n" + clitexts::rootFlagUsage("info <package>", "info")},
      {{"list", "--help"}, "List all installed packages\n\n" + clitexts::rootFlagUsage("list", "list")},
      {{"help", "help"}, helpHelp},
      {{"completion"}, completionHelp},
      {{"completion", "foo"}, completionHelp},
      {{"help", "completion"}, completionHelp},
  };
  for (const auto& c : cases) {
    auto r = runPkg(c.args);
    std::string where;
    // Names the row by its words; the row without words leaves this empty.
    for (const auto& w : c.args) where += "[" + w + "]";
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_EQ(r.err, "") << where;
  }
}

// Only fragments of the long shell texts are matched, so their other wording may change freely.
// The use lines differ on purpose of the check: bash's has no "[flags]" after it although flags
// are listed, zsh's has.
TEST(HelpOutputTest, ShellCommandHelpAndUseLines) {
  auto bash = runPkg({"completion", "bash", "--help"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_NE(bash.out.find("\tsource <(pkg completion bash)\n"), std::string::npos);
  EXPECT_NE(bash.out.find("Usage:\n  pkg completion bash\n\nFlags:\n"
                          "  -h, --help              help for bash\n"
                          "      --no-descriptions   disable completion descriptions\n"),
            std::string::npos)
      << bash.out;
  // The help command follows a path of more than one word, here down to a subcommand of
  // completion.
  auto zsh = runPkg({"help", "completion", "zsh"});
  EXPECT_NE(zsh.out.find("Usage:\n  pkg completion zsh [flags]\n"), std::string::npos) << zsh.out;
  EXPECT_NE(zsh.out.find("\tpkg completion zsh > \"${fpath[1]}/_pkg\"\n"), std::string::npos);
}

// An unknown topic still exits with status 0, but everything goes to the error stream. The words
// are quoted one by one in backticks with a space between, and the usage that follows has no Flags
// section.
TEST(HelpOutputTest, UnknownHelpTopic) {
  auto r = runPkg({"help", "foo", "bar"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown help topic [`foo` `bar`]\n" + clitexts::kRootUsageNoFlags);
  auto one = runPkg({"help", "foo"});
  EXPECT_EQ(one.err, "Unknown help topic [`foo`]\n" + clitexts::kRootUsageNoFlags);
}

}  // namespace

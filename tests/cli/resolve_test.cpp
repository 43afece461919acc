// Resolving the command from the words, against the real command tree.
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/execute.h"
#include "cli/suggest.h"
#include "cmd/commands.h"

namespace {

// Words before the command are skipped as flags, along with a value where one may follow, and stay
// in rest in their order; only the command's own name is removed. In {"-x", "foo", "bar"} the
// unknown -x takes "foo" as its value, so "bar" is the one reported. "-=" does the same: with
// "list" next no command is left, with "x" between them list is found.
TEST(ResolveTest, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string command;  // command path found
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {{}, "pkg", {}, ""},
      {{""}, "pkg", {""}, ""},
      {{"build", "r.toml"}, "pkg build", {"r.toml"}, ""},
      {{"-w", "/tmp/w", "build", "r.toml"}, "pkg build", {"-w", "/tmp/w", "r.toml"}, ""},
      {{"-r", "/mnt/lfs", "list"}, "pkg list", {"-r", "/mnt/lfs"}, ""},
      {{"--help", "build"}, "pkg", {"--help", "build"}, ""},
      {{"-h", "build"}, "pkg", {"-h", "build"}, ""},
      {{"--root=/x", "info", "p"}, "pkg info", {"--root=/x", "p"}, ""},
      {{"build", "--", "build"}, "pkg build", {"--", "build"}, ""},
      {{"completion", "bash"}, "pkg completion bash", {}, ""},
      {{"completion", "foo"}, "pkg completion", {"foo"}, ""},
      {{"help", "build", "x"}, "pkg help", {"build", "x"}, ""},
      {{"list", "a", "b"}, "pkg list", {"a", "b"}, ""},
      {{"foo"}, "pkg", {"foo"}, "unknown command \"foo\" for \"pkg\""},
      {{"Build"}, "pkg", {"Build"}, "unknown command \"Build\" for \"pkg\"\n\nDid you mean this?\n\tbuild\n"},
      {{"-x", "foo", "bar"}, "pkg", {"-x", "foo", "bar"}, "unknown command \"bar\" for \"pkg\""},
      {{"-=", "list"}, "pkg", {"-=", "list"}, ""},
      {{"-=", "x", "list"}, "pkg list", {"-=", "x"}, ""},
  };
  for (const auto& c : cases) {
    // A new tree for each row. The help and completion commands must be attached before find(), or
    // the rows that resolve to them would not match.
    auto root = cmd::rootCmd();
    cli::initDefaultHelpCmd(*root);
    cli::initDefaultCompletionCmd(*root);
    auto f = cli::find(*root, c.words);
    std::string where;
    for (const auto& w : c.words) where += "[" + w + "]";
    // A command is expected even beside an error: for {"foo"} it is the top level, which the
    // message names.
    ASSERT_NE(f.cmd, nullptr) << where;
    EXPECT_EQ(f.cmd->commandPath(), c.command) << where;
    // rfind from position 0 tests for a prefix. For completion and its subcommands the remaining
    // words are not compared.
    if (c.command.rfind("pkg completion", 0) != 0) {
      EXPECT_EQ(f.args, c.rest) << where;
    }
    EXPECT_EQ(f.err ? f.err->message() : "", c.error) << where;
  }
}

// Order is that of attachment, not the alphabet: "in" gives install before info. Both prefixes and
// near misses match, whatever the case, so "i" finds two commands and "biuld", two edits away,
// finds build. The very long word must yield nothing, and is cut to 20 characters in the failure
// message.
TEST(ResolveTest, SuggestionsInAttachmentOrder) {
  auto root = cmd::rootCmd();
  cli::initDefaultHelpCmd(*root);
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"biuld", {"build"}}, {"bulid", {"build"}}, {"in", {"install", "info"}}, {"i", {"install", "info"}},
      {"BUILD", {"build"}}, {"hlp", {}},          {"foo", {}},                 {"lst", {"list"}},
      {"remov", {"remove"}}, {std::string(100000, 'b'), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::suggestionsFor(*root, c.typed), c.want) << c.typed.substr(0, 20);
}

// Swapped neighbours count as two edits, as in "biuld". Against an empty word the distance is the
// other's length, and "kitten" to "sitting" takes two replacements and one insertion.
TEST(ResolveTest, LevenshteinIgnoresCase) {
  EXPECT_EQ(cli::levenshteinIgnoreCase("BUILD", "build"), 0);
  EXPECT_EQ(cli::levenshteinIgnoreCase("biuld", "build"), 2);
  EXPECT_EQ(cli::levenshteinIgnoreCase("", "list"), 4);
  EXPECT_EQ(cli::levenshteinIgnoreCase("kitten", "sitting"), 3);
}

}  // namespace

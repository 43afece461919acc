// The error report as printed by the binary: path A for a mistyped
// command, path B for everything later, and the message again on stdout.
#include <gtest/gtest.h>

#include "expected_texts.h"
#include "support/files.h"
#include "support/run.h"

namespace {

using testsupport::runPkg;

std::string where(const std::vector<std::string>& args) {
  std::string w;
  for (const auto& a : args) w += "[" + a.substr(0, 40) + "]";
  return w;
}

// Path B: "Error: MSG", the usage of the command, a blank line; MSG again on stdout.
void expectPathB(const std::vector<std::string>& args, const std::string& msg, const std::string& usage) {
  auto r = runPkg(args);
  EXPECT_EQ(r.status, 1) << where(args);
  EXPECT_EQ(r.err, "Error: " + msg + "\n" + usage + "\n") << where(args);
  EXPECT_EQ(r.out, msg + "\n") << where(args);
}

TEST(ErrorsOutputTest, ArgumentCount) {
  expectPathB({"build"}, "accepts 1 arg(s), received 0", clitexts::kBuildUsage);
  expectPathB({"build", "a.toml", "b.toml"}, "accepts 1 arg(s), received 2", clitexts::kBuildUsage);
  for (std::string name : {"install", "remove", "info"}) {
    std::string use = name + (name == "install" || name == "remove" || name == "info" ? " <package>" : "");
    expectPathB({name}, "accepts 1 arg(s), received 0", clitexts::rootFlagUsage(use, name));
    expectPathB({name, "a", "b"}, "accepts 1 arg(s), received 2", clitexts::rootFlagUsage(use, name));
  }
}

TEST(ErrorsOutputTest, MistypedCommandsPathA) {
  struct Case {
    std::string word;
    std::vector<std::string> suggestions;
  } cases[] = {
      {"biuld", {"build"}}, {"bulid", {"build"}}, {"in", {"install", "info"}}, {"i", {"install", "info"}},
      {"BUILD", {"build"}}, {"Build", {"build"}}, {"hlp", {}},                 {"foo", {}},
  };
  for (const auto& c : cases) {
    std::string msg = "unknown command \"" + c.word + "\" for \"pkg\"";
    if (!c.suggestions.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (const auto& s : c.suggestions) msg += "\t" + s + "\n";
    }
    auto r = runPkg({c.word});
    EXPECT_EQ(r.status, 1) << c.word;
    EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'pkg --help' for usage.\n") << c.word;
    EXPECT_EQ(r.out, msg + "\n") << c.word;
  }
  // A mistyped word wins over a help flag after it.
  auto r = runPkg({"foo", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown command \"foo\" for \"pkg\"\nRun 'pkg --help' for usage.\n");
}

TEST(ErrorsOutputTest, FlagErrors) {
  const std::string installUsage = clitexts::rootFlagUsage("install <package>", "install");
  struct Case {
    std::vector<std::string> args;
    std::string msg;
    std::string usage;
  } cases[] = {
      {{"--version"}, "unknown flag: --version", clitexts::kRootUsage},
      {{"-v"}, "unknown shorthand flag: 'v' in -v", clitexts::kRootUsage},
      {{"install", "-r"}, "flag needs an argument: 'r' in -r", installUsage},
      {{"install", "--root"}, "flag needs an argument: --root", installUsage},
      {{"install", "---root"}, "bad flag syntax: ---root", installUsage},
      {{"install", "--=x"}, "bad flag syntax: --=x", installUsage},
      {{"install", "--foo=1", "p"}, "unknown flag: --foo", installUsage},
      {{"install", "-x", "p"}, "unknown shorthand flag: 'x' in -x", installUsage},
      {{"-w", "/x", "install", "p.pkg"}, "unknown shorthand flag: 'w' in -w", installUsage},
      {{"build", "--help", "--foo"}, "unknown flag: --foo", clitexts::kBuildUsage},
      {{"install", "--help=maybe", "p"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax", installUsage},
  };
  for (const auto& c : cases) expectPathB(c.args, c.msg, c.usage);
}

// "-=" is a two-letter flag word: while resolving it takes the next word
// with it, so `list` here is its value and the top level parses the flag.
TEST(ErrorsOutputTest, TwoLetterFlagWordTakesTheNextWordWhileResolving) {
  expectPathB({"-=", "list"}, "unknown shorthand flag: '=' in -=", clitexts::kRootUsage);
}

// The listing and the record are what list and info are run for: when
// standard output cannot take them the run fails.
TEST(ErrorsOutputTest, ListAndInfoFailWhenTheirOutputCannotBeWritten) {
  testsupport::TempDir t;
  testsupport::writeFile(t.sub("r/var/lib/pkgdb/p/.pkginfo"), "name = \"p\"\nversion = \"2\"\n");
  const std::string msg = "write /dev/stdout: no space left on device";
  struct Case {
    std::string words;
    std::string usage;
  } cases[] = {
      {"list -r " + t.sub("r"), clitexts::rootFlagUsage("list", "list")},
      {"list -r " + t.sub("empty"), clitexts::rootFlagUsage("list", "list")},
      {"info p -r " + t.sub("r"), clitexts::rootFlagUsage("info <package>", "info")},
  };
  for (const auto& c : cases) {
    auto r = testsupport::runProgram("/bin/sh", {"-c", "exec \"$0\" " + c.words + " >/dev/full", testsupport::pkgBinary()});
    EXPECT_EQ(r.status, 1) << c.words;
    EXPECT_EQ(r.err, "Error: " + msg + "\n" + c.usage + "\n") << c.words;
  }
}

TEST(ErrorsOutputTest, HelpFalseRunsTheCommand) {
  expectPathB({"build", "--help=false"}, "accepts 1 arg(s), received 0", clitexts::kBuildUsage);
}

TEST(ErrorsOutputTest, BadInputNeverCrashes) {
  const std::string longWord(100000, 'x');  // below the kernel's 128 KiB per-argument limit
  const std::vector<std::vector<std::string>> inputs = {
      {longWord}, {"-" + longWord}, {"--" + longWord}, {"\xff\xfe\x80"}, {"---"}, {"----", "-", "--"},
      {"", "", ""}, {"help", longWord}, {"build", "--work-dir"}, {"-", "-", "-"},
  };
  for (const auto& args : inputs) {
    testsupport::RunOptions opts;
    opts.timeoutSeconds = 30;
    auto r = runPkg(args, opts);
    EXPECT_FALSE(r.timedOut) << where(args);
    EXPECT_EQ(r.signal, 0) << where(args);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << where(args);
  }
  auto inv = runPkg({"\xff"});
  EXPECT_EQ(inv.out, "unknown command \"\\xff\" for \"pkg\"\n");
  auto dashes = runPkg({"---"});
  EXPECT_EQ(dashes.out, "bad flag syntax: ---\n");
}

}  // namespace

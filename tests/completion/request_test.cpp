// The completion request command as the scripts see it: candidate lines and
// the ":N" directive line on standard output, the directive names and the
// diagnostics on standard error, status 0 whatever was typed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/files.h"
#include "support/run.h"

namespace {

using testsupport::RunOptions;
using testsupport::runPkg;

const std::string kTopWithDesc =
    "build\tBuild a package from recipe\n"
    "completion\tGenerate the autocompletion script for the specified shell\n"
    "help\tHelp about any command\n"
    "info\tShow package information\n"
    "install\tInstall a package\n"
    "list\tList installed packages\n"
    "remove\tRemove a package\n";
const std::string kTopNames = "build\ncompletion\nhelp\ninfo\ninstall\nlist\nremove\n";
const std::string kShells =
    "bash\tGenerate the autocompletion script for bash\n"
    "fish\tGenerate the autocompletion script for fish\n"
    "powershell\tGenerate the autocompletion script for powershell\n"
    "zsh\tGenerate the autocompletion script for zsh\n";

const std::string kDefault = "Completion ended with directive: ShellCompDirectiveDefault\n";
const std::string kNoFile = "Completion ended with directive: ShellCompDirectiveNoFileComp\n";

std::string where(const std::vector<std::string>& args) {
  std::string w;
  for (const auto& a : args) w += "[" + a + "]";
  return w;
}

// Runs a request without the description and debug variables of the
// test's own environment.
testsupport::RunResult request(const std::vector<std::string>& args, RunOptions opts = {}) {
  for (const char* v : {"PKG_COMPLETION_DESCRIPTIONS", "CLI_COMPLETION_DESCRIPTIONS", "BASH_COMP_DEBUG_FILE"}) {
    opts.unsetEnv.push_back(v);
  }
  return runPkg(args, opts);
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = request(c.args);
    EXPECT_EQ(r.status, 0) << where(c.args);
    EXPECT_EQ(r.out, c.out) << where(c.args);
    EXPECT_EQ(r.err, c.err) << where(c.args);
  }
}

TEST(CompleteRequestTest, CommandNames) {
  expectCases({
      {{"__complete", ""}, kTopWithDesc + ":4\n", kNoFile},
      {{"__completeNoDesc", ""}, kTopNames + ":4\n", kNoFile},
      {{"__complete", "in"}, "info\tShow package information\ninstall\tInstall a package\n:4\n", kNoFile},
      {{"__complete", "i"}, "info\tShow package information\ninstall\tInstall a package\n:4\n", kNoFile},
      // Names match case-sensitively; the directive stays 4 with no match.
      {{"__complete", "B"}, ":4\n", kNoFile},
      {{"__complete", "x"}, ":4\n", kNoFile},
      {{"__complete", "completion", ""}, kShells + ":4\n", kNoFile},
      {{"__complete", "completion", "z"}, "zsh\tGenerate the autocompletion script for zsh\n:4\n", kNoFile},
      {{"__completeNoDesc", "completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n", kNoFile},
      // The shell commands take no words and want no file names.
      {{"__complete", "completion", "bash", ""}, ":4\n", kNoFile},
      {{"__complete", "completion", "zsh", "--no-descriptions", ""}, ":4\n", kNoFile},
      // Flags may come before the command word.
      {{"__complete", "-r", "/mnt", "list", ""}, ":0\n", kDefault},
  });
}

TEST(CompleteRequestTest, HelpTopics) {
  expectCases({
      {{"__complete", "help", "b"}, "build\tBuild a package from recipe\n:4\n", kNoFile},
      {{"__complete", "help", ""}, kTopWithDesc + ":4\n", kNoFile},
      {{"__complete", "help", "completion", ""}, kShells + ":4\n", kNoFile},
      {{"__complete", "help", "completion", "p"},
       "powershell\tGenerate the autocompletion script for powershell\n:4\n",
       kNoFile},
      // A topic without listed children, or one that does not resolve.
      {{"__complete", "help", "build", ""}, ":4\n", kNoFile},
      {{"__complete", "help", "foo", ""}, ":4\n", kNoFile},
  });
}

TEST(CompleteRequestTest, FlagNames) {
  const std::string buildFlags =
      "--help\thelp for build\n-h\thelp for build\n--work-dir\tWorking directory for build\n"
      "-w\tWorking directory for build\n:4\n";
  const std::string installHelp = "--help\thelp for install\n-h\thelp for install\n";
  expectCases({
      {{"__complete", "build", "-"}, buildFlags, kNoFile},
      {{"__complete", "build", "--"}, "--help\thelp for build\n--work-dir\tWorking directory for build\n:4\n", kNoFile},
      {{"__complete", "build", "--w"}, "--work-dir\tWorking directory for build\n:4\n", kNoFile},
      {{"__complete", "build", "-w"}, "-w\tWorking directory for build\n:4\n", kNoFile},
      {{"__complete", "install", "-"}, installHelp + "--root\tRoot directory for installation\n-r\tRoot directory for installation\n:4\n",
       kNoFile},
      // A flag already given is not offered again, in any of its forms.
      {{"__complete", "install", "--root", "/x", "-"}, installHelp + ":4\n", kNoFile},
      {{"__complete", "install", "-r/x", "-"}, installHelp + ":4\n", kNoFile},
      {{"__complete", "install", "--root=/x", "p.pkg", "-"}, installHelp + ":4\n", kNoFile},
      {{"__complete", "-"}, "--help\thelp for pkg\n-h\thelp for pkg\n:4\n", kNoFile},
      {{"__complete", "completion", "bash", "-"},
       "--help\thelp for bash\n-h\thelp for bash\n--no-descriptions\tdisable completion descriptions\n:4\n", kNoFile},
      {{"__completeNoDesc", "build", "-"}, "--help\n-h\n--work-dir\n-w\n:4\n", kNoFile},
      // After "--" every word is an argument: no flag names.
      {{"__complete", "build", "--", "-"}, ":0\n", kDefault},
  });
}

TEST(CompleteRequestTest, FlagValuesAndArguments) {
  expectCases({
      // The shell offers file names: for the commands' own arguments and
      // for a flag's value in each of its forms.
      {{"__complete", "build", ""}, ":0\n", kDefault},
      {{"__complete", "install", "-r", ""}, ":0\n", kDefault},
      {{"__complete", "install", "--root", ""}, ":0\n", kDefault},
      {{"__complete", "install", "--root="}, ":0\n", kDefault},
      {{"__complete", "install", "--root=/m"}, ":0\n", kDefault},
      {{"__complete", "install", "-r="}, ":0\n", kDefault},
      {{"__complete", "build", "-w", "/tmp/w", ""}, ":0\n", kDefault},
      // The value word is the value whatever it looks like.
      {{"__complete", "install", "-r", "-"}, ":0\n", kDefault},
      {{"__complete", "list", "extra", ""}, ":0\n", kDefault},
      {{"__complete", "remove", "zlib", ""}, ":0\n", kDefault},
      {{"__complete", "info", "-r", "/mnt/lfs", "z"}, ":0\n", kDefault},
      // -rh gives -r the value "h": the next word is an argument.
      {{"__complete", "install", "-rh", ""}, ":0\n", kDefault},
      // With the help flag typed there is nothing to complete.
      {{"__complete", "build", "--help", ""}, ":4\n", kNoFile},
      {{"__complete", "build", "-h", ""}, ":4\n", kNoFile},
      {{"__complete", "install", "--help", "-"}, ":4\n", kNoFile},
      {{"__complete", "--help", ""}, ":4\n", kNoFile},
  });
}

TEST(CompleteRequestTest, Diagnostics) {
  auto diag = [](const std::string& msg, const std::string& directive) {
    return "[Debug] [Error] " + msg + "\n" + directive;
  };
  expectCases({
      {{"__complete", "foo", ""}, ":0\n", diag("unable to find a command for arguments: [foo]", kDefault)},
      {{"__complete", "foo", "bar", "b"}, ":0\n", diag("unable to find a command for arguments: [foo bar]", kDefault)},
      // The preceding typed word names a flag the command lacks, long or short
      // (alone or at any place in a group); an earlier bad flag does not hide it.
      {{"__complete", "build", "--foo", ""}, ":0\n", diag("Subcommand 'build' does not support flag 'foo'", kDefault)},
      {{"__complete", "install", "--foo", ""}, ":0\n", diag("Subcommand 'install' does not support flag 'foo'", kDefault)},
      {{"__complete", "install", "-x", ""}, ":0\n", diag("Subcommand 'install' does not support flag 'x'", kDefault)},
      {{"__complete", "install", "-hx", "p"}, ":0\n", diag("Subcommand 'install' does not support flag 'x'", kDefault)},
      {{"__complete", "install", "-xr", ""}, ":0\n", diag("Subcommand 'install' does not support flag 'x'", kDefault)},
      {{"__complete", "install", "--bar", "p", "--foo", ""},
       ":0\n",
       diag("Subcommand 'install' does not support flag 'foo'", kDefault)},
      // An unknown flag further back is a parse error of the typed words.
      {{"__complete", "install", "--foo", "--root", ""},
       ":0\n",
       diag("Error while parsing flags from args [--foo]: unknown flag: --foo", kDefault)},
      {{"__complete", "install", "-x", "p", ""},
       ":0\n",
       diag("Error while parsing flags from args [-x p]: unknown shorthand flag: 'x' in -x", kDefault)},
      {{"__complete", "build", "--help=maybe", ""},
       ":0\n",
       diag("Error while parsing flags from args [--help=maybe]: invalid argument \"maybe\" for \"-h, --help\" flag: "
            "parsing \"maybe\": invalid syntax",
            kDefault)},
      {{"__complete", "build", "--foo="}, ":0\n", diag("Subcommand 'build' does not support flag 'foo'", kDefault)},
      {{"__complete", "install", "-x=/m"}, ":0\n", diag("Subcommand 'install' does not support flag 'x'", kDefault)},
      {{"__complete", "list", "--work-dir=/w"}, ":0\n", diag("Subcommand 'list' does not support flag 'work-dir'", kDefault)},
      // Not after "--": there the word is an argument.
      {{"__complete", "build", "--", "--foo="}, ":0\n", kDefault},
      {{"__complete", "build", "--", "--foo", ""}, ":0\n", kDefault},
  });
}

TEST(CompleteRequestTest, DescriptionsVariables) {
  struct EnvCase {
    std::vector<std::pair<std::string, std::string>> env;
    bool descriptions;
  } cases[] = {
      {{{"PKG_COMPLETION_DESCRIPTIONS", "false"}}, false},
      {{{"PKG_COMPLETION_DESCRIPTIONS", "0"}}, false},
      {{{"PKG_COMPLETION_DESCRIPTIONS", "F"}}, false},
      {{{"PKG_COMPLETION_DESCRIPTIONS", "true"}}, true},
      {{{"PKG_COMPLETION_DESCRIPTIONS", "no"}}, true},
      {{{"PKG_COMPLETION_DESCRIPTIONS", ""}}, true},
      // The program-independent variable counts only while ours is empty.
      {{{"CLI_COMPLETION_DESCRIPTIONS", "false"}}, false},
      {{{"PKG_COMPLETION_DESCRIPTIONS", ""}, {"CLI_COMPLETION_DESCRIPTIONS", "false"}}, false},
      {{{"PKG_COMPLETION_DESCRIPTIONS", "true"}, {"CLI_COMPLETION_DESCRIPTIONS", "false"}}, true},
      {{{"PKG_COMPLETION_DESCRIPTIONS", "false"}, {"CLI_COMPLETION_DESCRIPTIONS", "true"}}, false},
  };
  for (const auto& c : cases) {
    RunOptions opts;
    for (const char* v : {"PKG_COMPLETION_DESCRIPTIONS", "CLI_COMPLETION_DESCRIPTIONS", "BASH_COMP_DEBUG_FILE"}) {
      opts.unsetEnv.push_back(v);
    }
    opts.setEnv = c.env;
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    auto r = runPkg({"__complete", "in"}, opts);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.out, c.descriptions ? "info\tShow package information\ninstall\tInstall a package\n:4\n"
                                    : "info\ninstall\n:4\n")
        << label;
    EXPECT_EQ(r.err, kNoFile) << label;
  }
}

TEST(CompleteRequestTest, DebugFileReceivesDiagnostics) {
  testsupport::TempDir dir;
  const std::string file = dir.sub("debug.log");
  testsupport::writeFile(file, "earlier line\n");
  RunOptions opts;
  opts.unsetEnv = {"PKG_COMPLETION_DESCRIPTIONS", "CLI_COMPLETION_DESCRIPTIONS"};
  opts.setEnv = {{"BASH_COMP_DEBUG_FILE", file}};
  auto r = runPkg({"__complete", "foo", ""}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":0\n");
  EXPECT_EQ(r.err, "[Debug] [Error] unable to find a command for arguments: [foo]\n" + kDefault);
  r = runPkg({"__complete", "build", "--foo="}, opts);
  EXPECT_EQ(r.status, 0);
  // A request without a diagnostic adds nothing.
  r = runPkg({"__complete", "in"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::readFile(file),
            "earlier line\n"
            "[Debug] [Error] unable to find a command for arguments: [foo]\n"
            "[Debug] [Error] Subcommand 'build' does not support flag 'foo'\n");

  // A missing file is created with mode 0644.
  const std::string fresh = dir.sub("fresh.log");
  opts.setEnv = {{"BASH_COMP_DEBUG_FILE", fresh}};
  opts.umask = 022;
  r = runPkg({"__complete", "foo", ""}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::readFile(fresh), "[Debug] [Error] unable to find a command for arguments: [foo]\n");
  EXPECT_EQ(testsupport::modeOf(fresh) & 07777, 0644u);

  // One that cannot be opened is skipped without a word.
  for (const std::string& bad : {dir.path(), dir.sub("missing/dir/x.log")}) {
    opts.setEnv = {{"BASH_COMP_DEBUG_FILE", bad}};
    r = runPkg({"__complete", "foo", ""}, opts);
    EXPECT_EQ(r.status, 0) << bad;
    EXPECT_EQ(r.out, ":0\n") << bad;
    EXPECT_EQ(r.err, "[Debug] [Error] unable to find a command for arguments: [foo]\n" + kDefault) << bad;
  }
  EXPECT_FALSE(testsupport::exists(dir.sub("missing")));

  // Nor does a FIFO without a reader hold the request up.
  const std::string fifo = dir.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  opts.setEnv = {{"BASH_COMP_DEBUG_FILE", fifo}};
  opts.timeoutSeconds = 20;
  r = runPkg({"__complete", "foo", ""}, opts);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":0\n");
}

TEST(CompleteRequestTest, NoWordFails) {
  for (const char* name : {"__complete", "__completeNoDesc"}) {
    auto r = request({name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err,
              "Error: requires at least 1 arg(s), only received 0\n"
              "Usage:\n"
              "  pkg __complete [command-line]\n\n"
              "Flags:\n"
              "  -h, --help   help for __complete\n\n")
        << name;
    EXPECT_EQ(r.out, "requires at least 1 arg(s), only received 0\n") << name;
  }
}

TEST(CompleteRequestTest, RequestCommandStaysHidden) {
  // Not listed, not suggested, not a help topic.
  auto r = request({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("__complete"), std::string::npos) << r.out;
  r = request({"__complet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown command \"__complet\" for \"pkg\"\nRun 'pkg --help' for usage.\n");
  r = request({"help", "__complete"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Unknown help topic [`__complete`]\n", 0), 0u) << r.err;
  // The request's own words do not see it either.
  r = request({"__complete", "__"});
  EXPECT_EQ(r.out, ":4\n");
}

TEST(CompleteRequestTest, RequestEndsWellWhenItsOutputCannotBeWritten) {
  // The scripts get nothing to read; the request still ends with status 0.
  auto r = testsupport::runProgram("/bin/sh", {"-c", "exec \"$0\" __complete in >/dev/full", testsupport::pkgBinary()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kNoFile);
}

}  // namespace

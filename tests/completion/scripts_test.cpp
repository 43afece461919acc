// The scripts as written by `pkg completion SHELL`: which request command
// they call, that each shell accepts them, and what happens when standard
// output cannot take them.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/run.h"

namespace {

using testsupport::runPkg;
using testsupport::runProgram;

// A shell added here also needs its own branch in requestCall; without one it is checked against
// the quoted form that bash and zsh share.
const char* const kShells[] = {"bash", "zsh", "fish", "powershell"};

// The request command as the script runs it.
std::string requestCall(const std::string& shell, const std::string& req) {
  // The text after req is what tells the two commands apart: "__complete" is also the start of
  // "__completeNoDesc", so without the following blank a search for the short name would match a
  // script that uses the long one.
  if (shell == "powershell") return "& $program " + req + " @rest";
  if (shell == "fish") return "($prog " + req + " ";
  return "\"$prog\" " + req + " ";
}

// When the flag is repeated the last one wins: "--no-descriptions" followed by
// "--no-descriptions=0" has to give the script with descriptions again.
TEST(CompletionScriptsTest, RequestCommandFollowsNoDescriptions) {
  struct Case {
    std::vector<std::string> flags;
    bool noDesc;
  } cases[] = {
      {{}, false},
      {{"--no-descriptions"}, true},
      {{"--no-descriptions=true"}, true},
      {{"--no-descriptions=false"}, false},
      {{"--no-descriptions", "--no-descriptions=0"}, false},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"completion", shell};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      auto r = runPkg(args);
      // The label carries only the last flag, so the repeated case shows up as
      // "--no-descriptions=0".
      std::string label = shell + (c.flags.empty() ? "" : " " + c.flags.back());
      ASSERT_EQ(r.status, 0) << label << r.err;
      EXPECT_EQ(r.err, "") << label;
      const std::string used = c.noDesc ? "__completeNoDesc" : "__complete";
      // Both names are searched for: the wanted call must be there and the other must not, so a
      // script that holds both calls fails too.
      const std::string other = c.noDesc ? "__complete" : "__completeNoDesc";
      EXPECT_NE(r.out.find(requestCall(shell, used)), std::string::npos) << label;
      EXPECT_EQ(r.out.find(requestCall(shell, other)), std::string::npos) << label;
    }
  }
}

// The line breaks around each text make it match a whole line at the expected indentation, so a
// longer line that merely contains the words does not count.
TEST(CompletionScriptsTest, EachScriptRegistersForPkg) {
  struct Case {
    std::string shell;
    std::string registration;
  } cases[] = {
      {"bash", "\ncomplete -o default -F __pkg_complete pkg\n"},
      {"zsh", "\n    compdef _pkg pkg\n"},
      {"fish", "\ncomplete -c pkg -k -f -a '(__pkg_complete)'\n"},
      {"powershell", "\nRegister-ArgumentCompleter -CommandName 'pkg' -Native -ScriptBlock {\n"},
  };
  for (const auto& c : cases) {
    auto r = runPkg({"completion", c.shell});
    ASSERT_EQ(r.status, 0) << c.shell;
    EXPECT_NE(r.out.find(c.registration), std::string::npos) << c.shell;
  }
  // zsh also loads from $fpath as the file _pkg.
  auto zsh = runPkg({"completion", "zsh"});
  // rfind with position 0 can only match at the very start. The tag has to be the first line
  // because compinit looks for it there when it scans $fpath.
  EXPECT_EQ(zsh.out.rfind("#compdef pkg\n", 0), 0u);
}

// Each shell parses its script; the bash one also passes shellcheck, which
// knows bash's pitfalls (zsh, fish and powershell it does not read).
TEST(CompletionScriptsTest, ShellsAcceptTheirScripts) {
  testsupport::TempDir dir;
  struct Case {
    std::string shell;
    std::string program;
    // Arguments placed before the script's file name. For the shells they skip the startup files
    // and ask for a parse only, so nothing in the script runs.
    std::vector<std::string> check;
  } cases[] = {
      {"bash", "/bin/bash", {"--norc", "--noprofile", "-n"}},
      {"bash", "/usr/bin/shellcheck", {"--shell=bash", "--norc"}},
      {"zsh", "/usr/bin/zsh", {"-f", "-n"}},
      {"fish", "/usr/bin/fish", {"--no-config", "--no-execute"}},
  };
  for (const auto& c : cases) {
    // A missing checker is a failure, not a skip, but the loop goes on so that the remaining
    // shells are still checked.
    if (!testsupport::exists(c.program)) {
      ADD_FAILURE() << c.program << " is not installed";
      continue;
    }
    for (bool noDesc : {false, true}) {
      std::vector<std::string> args = {"completion", c.shell};
      if (noDesc) args.push_back("--no-descriptions");
      auto r = runPkg(args);
      ASSERT_EQ(r.status, 0);
      const std::string file = dir.sub(c.shell + (noDesc ? "-nodesc" : ""));
      testsupport::writeFile(file, r.out);
      // Copied because c is const and the same arguments serve again in the second round of the
      // noDesc loop.
      auto args2 = c.check;
      args2.push_back(file);
      testsupport::RunOptions opts;
      opts.mergeOutput = true;
      auto chk = runProgram(c.program, args2, opts);
      EXPECT_EQ(chk.status, 0) << c.program << ": " << chk.out;
      // Status 0 alone is not enough, since a checker may print a warning and still succeed; any
      // output fails the test.
      EXPECT_EQ(chk.out, "") << c.program;
    }
  }
}

TEST(CompletionScriptsTest, PowershellScriptAsksPkgForTheLineUpToTheCursor) {
  // No PowerShell on this system: the text has to show the protocol.
  auto r = runPkg({"completion", "powershell"});
  ASSERT_EQ(r.status, 0);
  // Each part is looked up as literal text, so even a change of spacing in the script has to be
  // repeated here. The directive is a sum of bits: 6, for example, is 2 and 4, which is why each
  // bit has its own test in the script.
  for (const std::string part : {
           "param($wordToComplete, $commandAst, $cursorPosition)",
           "$upto = $cursorPosition - $commandAst.Extent.StartOffset",
           "$program = 'pkg'",
           "$out = @(& $program __complete @rest 2>$null)",
           "$out[-1] -notmatch '^:(\\d+)$'",
           "if ($directive -band 1) { return '' }",
           "$space = if ($directive -band 2) { '' } else { ' ' }",
           "if ($directive -band 4) { return '' }",
           "if ($directive -band 8) {",
           "if ($directive -band 16) {",
           "if (-not ($directive -band 32)) {",
           "[System.Management.Automation.CompletionResult]::new($text, $c.Name, 'ParameterValue', $c.Description)",
       }) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  // Balanced braces and parentheses, so that the script parses at all.
  int braces = 0, parens = 0;
  // Counts each character, including those in quoted strings and comments, so a lone brace in a
  // message would upset the sum as well.
  for (char ch : r.out) {
    braces += ch == '{' ? 1 : ch == '}' ? -1 : 0;
    parens += ch == '(' ? 1 : ch == ')' ? -1 : 0;
    // The final sum cannot see a wrong order: "}{" ends at 0 but falls to -1 on its first
    // character, and stops here.
    ASSERT_GE(braces, 0);
  }
  EXPECT_EQ(braces, 0);
  EXPECT_EQ(parens, 0);
}

TEST(CompletionScriptsTest, UnwritableOutputFailsThroughTheErrorReport) {
  // Kept apart from fishUsage because the usage lines differ: the one for bash has no "[flags]".
  const std::string bashUsage =
      "Usage:\n"
      "  pkg completion bash\n\n"
      "Flags:\n"
      "  -h, --help              help for bash\n"
      "      --no-descriptions   disable completion descriptions\n\n";
  const std::string fishUsage =
      "Usage:\n"
      "  pkg completion fish [flags]\n\n"
      "Flags:\n"
      "  -h, --help              help for fish\n"
      "      --no-descriptions   disable completion descriptions\n\n";
  struct Case {
    std::string shell;
    // /dev/full accepts the open and fails each write for lack of space; ">&-" starts pkg with
    // standard output closed, so the write meets a bad descriptor.
    std::string redirect;
    std::string message;
    std::string usage;
  } cases[] = {
      {"bash", ">/dev/full", "write /dev/stdout: no space left on device", bashUsage},
      {"bash", ">&-", "write /dev/stdout: bad file descriptor", bashUsage},
      {"fish", ">/dev/full", "write /dev/stdout: no space left on device", fishUsage},
  };
  for (const auto& c : cases) {
    // The argument after the code becomes $0, so the binary's path needs no quoting inside the
    // command. With exec, pkg takes the place of sh and the status read below is its own.
    auto r = runProgram("/bin/sh", {"-c", "exec \"$0\" completion " + c.shell + " " + c.redirect,
                                    testsupport::pkgBinary()});
    EXPECT_EQ(r.status, 1) << c.shell << c.redirect;
    // Compares the whole of standard error, so the message must come once, before the usage, with
    // nothing else around it.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.usage) << c.shell << c.redirect;
  }
}

}  // namespace

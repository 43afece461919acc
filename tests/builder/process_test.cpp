// Running one command as a child process: what the child gets, and every
// way a command can fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "builder/helpers.h"
#include "pkg/builder/detail/command.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/streams.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace {

using pkg::builder::detail::executeCommand;
using testing::ElementsAre;
using testsupport::writeFile;
using Words = std::vector<std::string>;

using testsupport::messageOf;

// Copies the environment as it is at the time of the call, so a ScopedEnv set up earlier is
// included. The array ends with a null pointer.
Words ownEnv() {
  Words env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

class ExecuteCommand : public testing::Test {
 protected:
  testsupport::TempDir t;
};

TEST_F(ExecuteCommand, ChildGetsWordsDirectoryEnvironmentAndNullInput) {
  writeFile(t.sub("work/probe"), "");
  buildertest::writeProbe(t.sub("work/probe"), t.sub("out"));
  // The list mixes the awkward cases: A appears twice and keeps its last value at the later
  // position, NOEQ passes through without an '=', and the empty entry is dropped.
  const Words env = {"PATH=/usr/bin:/bin", "A=1", "NOEQ", "B=2", "A=3", "", "PWD=/not/the/work/dir"};
  // The line is split at blanks and nothing more. The quotes do not group, so "x y" arrives as two
  // words with a quote mark each, and the backslash and ${HOME} arrive literally because no shell
  // reads the line.
  ASSERT_EQ(messageOf(executeCommand(t.sub("work"), "  ./probe \t\"x y\"  a\\b ${HOME}  ", env)), "ok");
  const auto p = buildertest::readProbe(t.sub("out"));
  EXPECT_THAT(p.argv, ElementsAre("/bin/sh", "./probe", "\"x", "y\"", "a\\b", "${HOME}"));
  EXPECT_EQ(p.cwd, t.sub("work"));
  EXPECT_EQ(p.stdinTarget, "/dev/null");
  // Reduced, and PWD passed on as given rather than set to the directory.
  EXPECT_THAT(p.env, ElementsAre("PATH=/usr/bin:/bin", "NOEQ", "B=2", "A=3", "PWD=/not/the/work/dir"));
}

TEST_F(ExecuteCommand, NoDescriptorOfOursReachesTheChild) {
  buildertest::writeProbe(t.sub("probe"), t.sub("out"));
  // One descriptor without close-on-exec, one with, both well above 2.
  const int plain = ::open(t.path().c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  // dup2 leaves the copy without close-on-exec, so 57 would survive into the child unless it is
  // closed or marked on the way.
  ASSERT_GE(::dup2(plain, 57), 0);
  ::close(plain);
  base::Fd leaked(57);
  auto other = base::openRead(t.path());
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(messageOf(executeCommand(t.path(), t.sub("probe"), ownEnv())), "ok");
  // ls itself holds one more for the directory it lists.
  EXPECT_THAT(buildertest::readProbe(t.sub("out")).fds, ElementsAre("0", "1", "2", "3"));
}

// cat is found through PATH, but the child still sees "cat" as its argument zero and not the path
// that was found.
TEST_F(ExecuteCommand, ArgumentZeroIsTheFirstWord) {
  testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string out;
  {
    buildertest::StdoutCapture cap(t.sub("stdout"));
    ASSERT_EQ(messageOf(executeCommand(t.path(), "cat /proc/self/cmdline", ownEnv())), "ok");
    ASSERT_EQ(messageOf(executeCommand(t.path(), "/bin/cat /proc/self/cmdline", ownEnv())), "ok");
    out = cap.finish();
  }
  // The literal holds NULs, so its length has to be given: a string built from the bare pointer
  // would stop after "cat". Subtracting 1 drops the terminator the compiler adds and keeps the NUL
  // after the last argument.
  static const char kWant[] = "cat\0/proc/self/cmdline\0/bin/cat\0/proc/self/cmdline\0";
  EXPECT_EQ(out, std::string(kWant, sizeof kWant - 1));
}

// The two halves are mirror images. First the tool is on our own PATH and not on the command's,
// and it runs; then it is the other way round, and it is not found.
TEST_F(ExecuteCommand, LookupUsesOwnPathNotTheCommandEnvironment) {
  buildertest::writeProbe(t.sub("bin/tool"), t.sub("out"));
  {
    testsupport::ScopedEnv path("PATH", t.sub("bin"));
    ASSERT_EQ(messageOf(executeCommand(t.path(), "tool", {"PATH=/nowhere"})), "ok");
    const auto p = buildertest::readProbe(t.sub("out"));
    // For a #! script the kernel passes the path it was asked to execute in place of argument
    // zero, so the looked-up path shows here although the command said tool.
    EXPECT_THAT(p.argv, ElementsAre("/bin/sh", t.sub("bin/tool")));
    EXPECT_EQ(p.var("PATH"), "/nowhere");
  }
  testsupport::ScopedEnv path("PATH", "/nowhere");
  EXPECT_EQ(messageOf(executeCommand(t.path(), "tool", {"PATH=" + t.sub("bin")})),
            "exec: \"tool\": executable file not found in $PATH");
}

TEST_F(ExecuteCommand, NamesWithASlashAreNotLookedUp) {
  buildertest::writeProbe(t.sub("work/sub/tool"), t.sub("out"));
  // This is a decoy: joining sub/tool to the PATH entry would reach it, and it would then leave
  // its output in wrong.
  buildertest::writeProbe(t.sub("bin/sub/tool"), t.sub("wrong"));
  testsupport::ScopedEnv path("PATH", t.sub("bin"));
  // Relative to the command directory, whatever our own directory is.
  ASSERT_EQ(messageOf(executeCommand(t.sub("work"), "sub/tool", {})), "ok");
  EXPECT_THAT(buildertest::readProbe(t.sub("out")).argv, ElementsAre("/bin/sh", "sub/tool"));
  EXPECT_FALSE(testsupport::exists(t.sub("wrong")));
}

TEST_F(ExecuteCommand, EmptyCommandsStartNothing) {
  // The last entry is an ideographic space and a no-break space, so Unicode blanks count as well
  // as ASCII ones. The directory does not exist, so a chdir would also turn the result into an
  // error.
  for (const char* cmd : {"", "   ", " \t \n", "\u3000\u00a0"}) {
    // An environment with NUL would fail any command that got that far.
    EXPECT_EQ(messageOf(executeCommand(t.sub("missing"), cmd, {std::string("X=\0", 3)})), "ok") << cmd;
  }
}

TEST_F(ExecuteCommand, FailureTexts) {
  testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
  const std::string T = t.path();
  // Three files that exist but cannot be started, each for its own reason: plain lacks the execute
  // bit, garbage has the bit but no known format, and badinterp names an interpreter that is not
  // there. The last reports "no such file" although the script itself exists.
  writeFile(t.sub("plain"), "#!/bin/sh\n", 0644);
  writeFile(t.sub("garbage"), "not a program\n", 0755);
  writeFile(t.sub("badinterp"), "#!/nonexistent/interpreter\n", 0755);
  writeFile(t.sub("exit2.sh"), "exit 2\n");
  writeFile(t.sub("marker.sh"), "echo ran > '" + t.sub("ran") + "'\n");
  for (const auto& [sig, name] : std::vector<std::pair<std::string, std::string>>{
           {"KILL", "killed"}, {"TERM", "terminated"}, {"INT", "interrupt"}, {"SEGV", "segmentation fault"},
           {"HUP", "hangup"}}) {
    // The zero core limit keeps "(core dumped)" out of the expected text, which matters for SEGV.
    // The sleep keeps the shell from ending normally before the signal takes effect.
    writeFile(t.sub("sig" + sig + ".sh"), "ulimit -c 0\nkill -" + sig + " $$\nsleep 5\n");
  }
  ASSERT_TRUE(base::mkdirAll(t.sub("dir"), 0755).ok());

  struct Case {
    std::string dir, command;
    Words env;
    std::string want;
  };
  // The start of each text tells the stage that failed: "exec:" before any start (lookup, or NUL
  // in the environment), "chdir" for the directory, "fork/exec" for the start itself, and "exit
  // status" or "signal:" for a child that ran. "." and ".." contain no slash, so they fail as
  // lookups, while ./missing is tried directly.
  const std::vector<Case> cases = {
      {T, "no-such-program-anywhere x", {}, "exec: \"no-such-program-anywhere\": executable file not found in $PATH"},
      {T, ".", {}, "exec: \".\": executable file not found in $PATH"},
      {T, "..", {}, "exec: \"..\": executable file not found in $PATH"},
      {T, T + "/missing", {}, "fork/exec " + T + "/missing: no such file or directory"},
      {T, "./missing", {}, "fork/exec ./missing: no such file or directory"},
      {T, T + "/dir", {}, "fork/exec " + T + "/dir: permission denied"},
      {T, "./plain", {}, "fork/exec ./plain: permission denied"},
      {T, T + "/garbage", {}, "fork/exec " + T + "/garbage: exec format error"},
      {T, "./badinterp", {}, "fork/exec ./badinterp: no such file or directory"},
      {T, "/bin/echo " + std::string("a\0b", 3), {}, "fork/exec /bin/echo: invalid argument"},
      {T + "/missing", "/bin/true", {}, "chdir " + T + "/missing: no such file or directory"},
      {T + "/plain", "/bin/true", {}, "chdir " + T + "/plain: not a directory"},
      {T, "/bin/sh marker.sh", {"A=1", std::string("B=\0", 3)}, "exec: environment variable contains NUL"},
      {T, "/bin/sh exit2.sh", {}, "exit status 2"},
      {T, "/bin/false", {}, "exit status 1"},
      {T, "/bin/sh sigKILL.sh", {}, "signal: killed"},
      {T, "/bin/sh sigTERM.sh", {}, "signal: terminated"},
      {T, "/bin/sh sigINT.sh", {}, "signal: interrupt"},
      {T, "/bin/sh sigSEGV.sh", {}, "signal: segmentation fault"},
      {T, "/bin/sh sigHUP.sh", {}, "signal: hangup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(executeCommand(c.dir, c.command, c.env)), c.want) << testing::PrintToString(c.command);
  }
  EXPECT_FALSE(testsupport::exists(t.sub("ran"))) << "a command with NUL in its environment started";
}

TEST_F(ExecuteCommand, CoreDumpIsNoted) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  const std::string pattern = testsupport::readFile("/proc/sys/kernel/core_pattern");
  // A hard limit of zero, or an empty pattern, which reads back as a lone newline, means there may
  // be no dump to note, so the test is skipped and not failed.
  if (core.rlim_max == 0 || pattern.empty() || pattern == "\n") GTEST_SKIP() << "core dumps are disabled here";
  // The core file, if any, lands in the command directory, inside the TempDir.
  writeFile(t.sub("core.sh"), "ulimit -c unlimited\nkill -ABRT $$\nsleep 5\n");
  EXPECT_EQ(messageOf(executeCommand(t.path(), "/bin/sh core.sh", {})), "signal: aborted (core dumped)");
}

TEST_F(ExecuteCommand, ChildKilledFromOutsideIsReported) {
  // The pid is written under a temporary name and then renamed, so the waiting thread cannot read
  // a file that is still empty. exec keeps the pid, so the signal hits sleep itself and not a
  // shell waiting for it.
  writeFile(t.sub("wait.sh"), "echo $$ > '" + t.sub("pid.tmp") + "'\nmv '" + t.sub("pid.tmp") + "' '" + t.sub("pid") +
                                  "'\nexec sleep 300\n");
  // executeCommand returns only once the child has ended, so the kill has to come from a second
  // thread.
  std::thread killer([&] {
    // Waits for the child to name itself; the test's own timeout bounds this.
    while (!testsupport::exists(t.sub("pid"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(std::stoi(testsupport::readFile(t.sub("pid"))), SIGKILL);
  });
  // The script calls mv and sleep by bare name, so the child needs a PATH of its own.
  const auto st = executeCommand(t.path(), "/bin/sh wait.sh", {"PATH=/usr/bin:/bin"});
  // The thread is joined before the check because destroying a std::thread that is still joinable
  // ends the program.
  killer.join();
  EXPECT_EQ(messageOf(st), "signal: killed");
}

}  // namespace

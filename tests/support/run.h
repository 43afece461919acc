// Running the built pkg binary (or any program) the way a user would, and
// capturing exactly what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunOptions {
  // Variables to set (or override) on top of the test's own environment.
  std::vector<std::pair<std::string, std::string>> setEnv;
  // Variables to remove from it.
  std::vector<std::string> unsetEnv;
  // When set, the child's environment is exactly this list.
  std::optional<std::vector<std::string>> env;
  std::string cwd;
  std::optional<mode_t> umask;
  // Standard error goes into `out` too, in the order written.
  bool mergeOutput = false;
  // Fed to standard input; when empty, standard input is /dev/null.
  std::string stdinData;
  // Killed after this many seconds (the result then has timedOut set).
  int timeoutSeconds = 120;
  // Called on a thread of its own with the child's pid once it started,
  // while its output is read (for tests that signal it); joined before the
  // child is reaped, so the pid stays the child's. It must return by itself.
  std::function<void(pid_t)> onStart;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;      // exit status, or -1 when killed by a signal
  int signal = 0;       // the signal that ended it, if any
  bool timedOut = false;
};

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts = {});
RunResult runPkg(const std::vector<std::string>& args, const RunOptions& opts = {});

// The program under test: NAME in the directory PKG_TEST_PROGRAMS names
// when it is set (scripts/static runs the suite on its static build so),
// otherwise the one this build made at `built`.
std::string programUnderTest(const std::string& name, const std::string& built);

// Absolute path of the pkg binary under test.
std::string pkgBinary();

}  // namespace testsupport

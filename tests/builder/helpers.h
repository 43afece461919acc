// Fixtures shared by the builder tests: probe scripts that record what a
// child process received, and guards for process-wide settings a test
// changes for its duration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/recipe/recipe.h"

namespace buildertest {

// What a probe script saw: argv as the kernel started the shell (the
// interpreter, the script path, then the arguments), its environment, its
// working directory, what its standard input is, and its open descriptors.
struct Probe {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::string stdinTarget;
  std::vector<std::string> fds;

  // The value of the last NAME= entry, if any.
  std::optional<std::string> var(const std::string& name) const;
};

// Writes an executable /bin/sh script at path that records into outDir
// (created by the script) and then runs extra (shell text), if any.
void writeProbe(const std::string& path, const std::string& outDir, const std::string& extra = "");
// Reads what a probe recorded; fails the test when it never ran.
Probe readProbe(const std::string& outDir);

std::vector<std::string> splitNul(const std::string& s);

// Sets (or with nullopt unsets) an environment variable until destroyed.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory until destroyed.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::string old_;
};

// Points descriptor 1 at a file until finish() (or destruction), so that
// what a child writes to the shared standard output can be read back.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& file);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string finish();

 private:
  void restore();
  std::string file_;
  int saved_ = -1;
};

pkg::recipe::Recipe makeRecipe(std::vector<std::string> buildCommands, std::vector<std::string> packageCommands = {},
                               std::vector<std::string> env = {});

}  // namespace buildertest

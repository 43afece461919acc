// Fixtures shared by the builder tests: probe scripts that record what a
// child process received, and a capture of the shared standard output
// (the environment and working-directory guards are in support/guards.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/recipe/recipe.h"
#include "support/guards.h"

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
  std::string file_;
  std::optional<testsupport::FdSwap> swap_;
};

pkg::recipe::Recipe makeRecipe(std::vector<std::string> buildCommands, std::vector<std::string> packageCommands = {},
                               std::vector<std::string> env = {});

}  // namespace buildertest

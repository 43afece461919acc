// pkg: a small source-based package manager.
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/output.h"
#include "cli/execute.h"
#include "cmd/commands.h"
#include "pkg/builder/builder.h"

int main(int argc, char** argv) {
  // The job count is fixed for the whole run.
  (void)pkg::builder::jobCount();
  base::interrupt::install();

  auto root = cmd::rootCmd();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = cli::execute(*root, args);
  if (!st) {
    (void)base::writeOut(st.error().message() + "\n");
    // A run stopped by a signal ends as the shell expects of one.
    if (int sig = base::interrupt::pending(); sig != 0) return 128 + sig;
    return 1;
  }
  return 0;
}

// pkg-query: answers questions about what pkg installed under a root.
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "cli/execute.h"
#include "query/commands.h"

int main(int argc, char** argv) {
  base::interrupt::install();

  query::Answer answer;
  auto root = query::rootCmd(answer);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The report is on standard error already; standard output holds
  // answers alone, for the scripts that read them.
  if (auto st = cli::execute(*root, args); !st) {
    if (int sig = base::interrupt::pending(); sig != 0) return 128 + sig;
    return query::kExitError;
  }
  return answer.status;
}

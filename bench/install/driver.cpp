// install-driver PACKAGE ROOT [WRITERS]: installs one package the way
// pkg install does, for measuring. WRITERS caps the threads of every pool
// (1: the files written and renamed on the installing thread), which the
// command line has no switch for.
#include <cstdlib>
#include <string>

#include "base/output.h"
#include "base/workers.h"
#include "pkg/installer/installer.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    (void)base::writeErr("usage: install-driver PACKAGE ROOT [WRITERS]\n");
    return 2;
  }
  if (argc == 4) base::capWorkers(static_cast<size_t>(std::strtoul(argv[3], nullptr, 10)));
  auto st = pkg::installer::NewInstaller(argv[2]).Install(argv[1]);
  if (!st) {
    (void)base::writeErr(st.error().message() + "\n");
    return 1;
  }
  return 0;
}

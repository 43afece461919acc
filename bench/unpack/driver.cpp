// unpack-driver ARCHIVE DEST [WRITERS]: unpacks one archive the way pkg
// does, for measuring (the command line has no unpack command of its own).
// WRITERS sets the number of writer threads (1: all on one thread).
#include <cstdlib>
#include <string>

#include "base/output.h"
#include "pkg/unpack/unpack.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    (void)base::writeErr("usage: unpack-driver ARCHIVE DEST [WRITERS]\n");
    return 2;
  }
  pkg::unpack::UnpackOptions o;
  if (argc == 4) o.writers = static_cast<size_t>(std::strtoul(argv[3], nullptr, 10));
  auto st = pkg::unpack::unpackArchive(argv[1], argv[2], o);
  if (!st) {
    (void)base::writeErr(st.error().message() + "\n");
    return 1;
  }
  return 0;
}

// unpack-driver ARCHIVE DEST: unpacks one archive the way pkg does, for the
// benchmark script (the command line has no unpack command of its own).
#include <string>

#include "base/output.h"
#include "pkg/unpack/unpack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)base::writeErr("usage: unpack-driver ARCHIVE DEST\n");
    return 2;
  }
  auto st = pkg::unpack::unpackArchive(argv[1], argv[2]);
  if (!st) {
    (void)base::writeErr(st.error().message() + "\n");
    return 1;
  }
  return 0;
}

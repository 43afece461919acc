// fetch-driver CACHE_DIR URL SHA256: one Fetcher::Download the way a build
// makes it, printing the cached path, for the benchmark script (the command
// line has no download command of its own).
#include <string>

#include "base/output.h"
#include "pkg/fetcher/fetcher.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)base::writeErr("usage: fetch-driver CACHE_DIR URL SHA256\n");
    return 2;
  }
  auto path = pkg::fetcher::NewFetcher(argv[1]).Download(argv[2], argv[3]);
  if (!path) {
    (void)base::writeErr(path.error().message() + "\n");
    return 1;
  }
  (void)base::writeOut(*path + "\n");
  return 0;
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/copy.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/result.h"
#include "base/syserr.h"
#include "pkg/fetcher/fetcher.h"

namespace pkg::fetcher {

base::Status Fetcher::ApplyPatches(const std::string& sourceDir, const std::vector<std::string>& patchFiles) const {
  for (const auto& patch : patchFiles) {
    if (auto st = applyPatch(sourceDir, patch); !st) return base::wrap("failed to apply patch " + patch, st.error());
  }
  return {};
}

base::Status Fetcher::applyPatch(const std::string& sourceDir, const std::string& patchFile) const {
  const std::string patchDest = base::path::join({sourceDir, base::path::base(patchFile)});
  if (auto st = copyFile(patchFile, patchDest); !st) return base::wrap("failed to copy patch file", st.error());
  return {};
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  auto in = base::openRead(src);
  if (!in) return in.error();
  // Not truncated at open: a destination that is the source itself (or a
  // hard link to it) would lose its bytes. A symbolic link at the
  // destination is refused rather than written through: unpacked archives
  // may hold links that point anywhere.
  auto out = base::openFile(dst, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
  if (!out) return out.error();
  struct stat si, so;
  if (::fstat(in->get(), &si) == 0 && ::fstat(out->get(), &so) == 0 && si.st_dev == so.st_dev &&
      si.st_ino == so.st_ino)
    return {};
  if (::ftruncate(out->get(), 0) != 0) return base::sysError("truncate", dst, errno);
  return base::copyBytes(in->get(), src, out->get(), dst);
}

}  // namespace pkg::fetcher

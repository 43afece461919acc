/*
 * Puts a symbolic link at a path by making it under a temporary name in the same folder and
 * renaming it over the destination.
 */
#include "pkg/installer/detail/replace.h"

#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"
#include "base/tempfile.h"

namespace pkg::installer::detail {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string physicalDir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(p.substr(0, i));
}

// Adds a slash only where needed: "/" gives "/.pkg-", "/usr" gives "/usr/.pkg-".
std::string tempStemIn(const std::string& dir) {
  std::string stem = dir;
  if (stem.empty() || stem.back() != '/') stem += '/';
  return stem + ".pkg-";
}

base::Status replaceWithSymlink(const std::string& target, const std::string& dst) {
  auto name = base::createUnique(
      tempStemIn(physicalDir(dst)),
      [&](const std::string& n) { return ::symlink(target.c_str(), n.c_str()) == 0 ? 0 : errno; },
      [&](const std::string& n, int err, bool) { return base::sysError2("symlink", target, n, err); });
  if (!name) return name.error();
  if (::rename(name->c_str(), dst.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    int e = errno;
    ::unlink(name->c_str());
    return base::sysError2("rename", *name, dst, e);
  }
  return {};
}

}  // namespace pkg::installer::detail

/*
 * Finds the file to execute for a bare program name by trying each PATH element in order. The
 * first executable candidate settles the search, either as the result or as an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/path.h"
#include "pkg/builder/detail/command.h"

namespace pkg::builder::detail {

namespace {

base::Error notFound(const std::string& name) {
  return base::Error("exec: " + base::quote(name) + ": executable file not found in $PATH");
}

// Exists (following links), is no directory, and the effective user may run it.
bool isExecutable(const std::string& path) {
  // c_str() would end at the NUL, so stat would examine a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Some sandboxes refuse the call itself; the mode bits then decide.
  return (errno == ENOSYS || errno == EPERM) && (st.st_mode & 0111) != 0;
}

}  // namespace

base::Result<std::string> lookPath(const std::string& name, const char* pathList) {
  if (name == "." || name == "..") return notFound(name);
  const std::string_view list = pathList != nullptr ? pathList : "";
  if (list.empty()) return notFound(name);
  for (size_t start = 0;;) {
    const size_t colon = list.find(':', start);
    const std::string_view elem = list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // An empty element, as in "/bin::/usr/bin" or after a trailing colon, stands for the current
    // directory.
    const std::string candidate = base::path::join({elem.empty() ? std::string_view(".") : elem, name});
    if (isExecutable(candidate)) {
      // A relative hit ends the search instead of being skipped: with PATH ".:/usr/bin" and an
      // executable ./make, the result is this error and /usr/bin/make is not tried.
      if (!base::path::isAbs(candidate)) {
        return base::Error("exec: " + base::quote(name) +
                           ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return notFound(name);
}

}  // namespace pkg::builder::detail

/*
 * Builds and inspects files for tests on top of the base helpers and plain system calls. Creating,
 * writing and reading throw on failure, so a broken fixture stops the test, while the queries
 * answer false, 0 or an empty list.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/fs.h"
#include "base/path.h"

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so the template must be a writable string.
  std::string tmpl = base::tempDirRoot() + "/pkgtest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Tests may leave read-only directories behind; make them removable first.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  (void)!::system(cmd.c_str());
  (void)base::removeAll(path_);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  auto st = base::mkdirAll(base::path::dir(path), 0755);
  if (!st) throw std::runtime_error(st.error().message());
  // Opened as 0600, with the real mode set after writing: the umask then has no say in it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  auto w = base::writeAll(fd, content, path);
  ::fchmod(fd, mode);
  ::close(fd);
  // Checked after the close, so a failed write does not leak the descriptor.
  if (!w) throw std::runtime_error(w.error().message());
}

std::string readFile(const std::string& path) {
  auto r = base::readFile(path);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink exists.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  auto r = base::readDirSorted(path);
  if (!r) return out;
  for (auto& e : *r) out.push_back(e.name);
  return out;
}

std::string testdataDir() { return PKG_TESTDATA_PATH; }

}  // namespace testsupport

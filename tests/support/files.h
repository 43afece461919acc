// Small file helpers for fixtures made at test time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes content to path (creating parent directories), then sets mode.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// lstat mode bits (permission bits and type) of path.
mode_t modeOf(const std::string& path);
// Sorted names in a directory.
std::vector<std::string> listDir(const std::string& path);

// Where the third-party test data lies (RAR samples, TOML corpus); tests
// skip when the folder they need is absent.
std::string testdataDir();

}  // namespace testsupport

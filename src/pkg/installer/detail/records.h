// What the installation needs to know of the other packages' records.
#pragma once

#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "base/result.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

// Folder identities inside the database: nothing may be written there.
class DatabaseDirs {
 public:
  void add(const struct stat& st) { ids_.insert(key(st)); }
  bool contains(int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 && ids_.count(key(st)) != 0;
  }

 private:
  static std::string key(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::unordered_set<std::string> ids_;
};

// The other packages' records: their files, and their folders' identities.
struct OtherRecords {
  std::unordered_set<std::string> files;
  DatabaseDirs dirs;
};

// Reads the records in the database dbFd other than self's: with withFiles
// the paths they list, always the identities of the database's folders.
base::Result<OtherRecords> readOtherRecords(const RootFs& fs, int dbFd, const std::string& self, bool withFiles);

}  // namespace pkg::installer::detail

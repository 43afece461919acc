// The package database as install and remove read it: one
// package's record, the others' records, and who else lists a place.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/packager/packager.h"

namespace pkg::installer::detail {

// Folder identities inside the database: nothing may be written there.
class DatabaseDirs {
 public:
  void add(const struct stat& st) { ids_.emplace(st.st_dev, st.st_ino); }
  bool contains(int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 && contains(st.st_dev, st.st_ino);
  }
  bool contains(dev_t dev, ino_t ino) const { return ids_.count({dev, ino}) != 0; }

 private:
  std::set<std::pair<dev_t, ino_t>> ids_;
};

// The records of the database folder dbFd (opened inside the root fs; both
// borrowed). Each record is read from its package's own folder, never
// through a link standing in the database.
class Records {
 public:
  Records(const RootFs& fs, int dbFd);

  // "<db>/<name>/.pkginfo" on the host, for messages.
  std::string recordHost(std::string_view name) const;

  // One package's record; name must be a package name. The error is the
  // open's ("open PATH: reason", with the reason's code) or the decoder's.
  base::Result<packager::PkgInfo> read(const std::string& name, const packager::RecordParts& keep = {}) const;

  // Each package with a record but except, in name order. A folder
  // without a record lists nothing; any other failure to read one ends the
  // walk: "failed to read package database: record of NAME: %w".
  using Visit = std::function<base::Status(const std::string& name, const packager::PkgInfo& info)>;
  base::Status forEachOther(std::string_view except, const Visit& visit, const packager::RecordParts& keep = {}) const;

  // The identities of the database folder and of every folder in it.
  base::Result<DatabaseDirs> folders() const;

 private:
  int dbFd_;
  std::string dbHost_;
};

// The paths of one package, each located where it lies now.
struct LocatedPaths {
  std::vector<std::string_view> paths;  // cleaned record paths, each once
  std::vector<const Folder*> folderOf;  // each one's folder, found first
};

// Calls found(i, owner) for each of ours.paths[i] that another package's
// record lists too, compared by place: the same cleaned path, or another
// spelling whose folder is the same folder (reached through links) and
// whose last element is the same. Packages named except are not asked.
// folders must keep the first identity (ours.folderOf points into it).
base::Status findOtherOwners(const Records& db, std::string_view except, const LocatedPaths& ours, Folders& folders,
                             const std::function<void(size_t i, const std::string& owner)>& found);

}  // namespace pkg::installer::detail

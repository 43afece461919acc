// Removal of paths inside the root, and of a recorded package.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

// Removes the recorded package name: its files (checked first; those
// another record lists stay) and its record. The database lock is held;
// dbHost is the database's path for messages. With withJournal the
// removal is journalled, so a kill leaves it to be finished.
base::Status removeRecorded(const RootFs& fs, int dbFd, const std::string& dbHost, const std::string& name,
                            bool withJournal);

// The last folder opened inside the root, kept for the next path in it.
class DirCache {
 public:
  // The folder rel resolved in the root, or -1 (lastErrno() then tells
  // why; a failure is remembered like a success).
  int get(const RootFs& fs, std::string_view rel);
  int lastErrno() const { return err_; }

 private:
  std::string rel_;
  bool known_ = false;
  base::Fd fd_;
  int err_ = 0;
};

// Where rel lies, as "DEV:INO/NAME" of its folder and last element, so two
// paths that reach one place through links compare equal; nothing when its
// folder cannot be reached.
std::optional<std::string> placeOf(const RootFs& fs, DirCache& dirs, std::string_view rel);
std::string placeKey(dev_t dev, ino_t ino, std::string_view name);

// Removes a file, a link (never what it leads to) or an empty folder at
// rel inside the root; a missing one counts as removed. The error reads
// "remove HOSTPATH: reason".
base::Status removeInRoot(const RootFs& fs, DirCache& dirs, std::string_view rel);

// Removes each of paths with removeInRoot; a large list on several threads
// (removal waits on the disk). Each run of paths stops at its failure, and
// the failure reported is the first in list order: its index and error.
std::optional<std::pair<size_t, base::Error>> removeManyInRoot(const RootFs& fs,
                                                               const std::vector<std::string_view>& paths);

// Removes name inside dirFd with everything below it, links never followed;
// a missing one counts as removed.
base::Status removeTreeAt(int dirFd, const std::string& name, const std::string& hostPath);

}  // namespace pkg::installer::detail

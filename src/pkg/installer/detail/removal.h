// Removal inside the root: of located paths, of a recorded package, and of
// what an upgrade leaves behind.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/installer/detail/listing.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/records.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

// Removes the recorded package name: its files (all checked and located
// before the first is removed; those another record lists stay) and its
// record. The database lock is held; dbHost is the database's path for
// messages. With withJournal the removal is journalled, so a kill leaves
// it to be finished.
base::Status removeRecorded(const RootFs& fs, int dbFd, const std::string& dbHost, const std::string& name,
                            bool withJournal);

// Locates each of paths (cleaned record paths, each once), in order: a path
// whose folder cannot be reached is left out (nothing lies there to remove),
// and so is one that reaches the place of an earlier one. index tells each
// one's position in paths.
struct Located : LocatedPaths {
  std::vector<uint32_t> index;
};
// folders must keep the first identity and hold nothing (kNone).
Located locateAll(Folders& folders, const std::vector<std::string_view>& paths);

// Removes each located path, a file, a link (never what it leads to) or an
// empty folder, from the folder it was located in; a missing one counts as
// removed. Many go on several threads (removal waits on the disk). With
// stopAtFailure each run of paths stops at its first failure. The failures
// in list order, by position in located: "remove HOSTPATH: reason".
std::vector<std::pair<size_t, base::Error>> removeLocated(const Folders& folders, const Located& located,
                                                          bool stopAtFailure);

// What an upgrade leaves behind: the paths only the old record listed,
// located before the renames (which may change a link on their way) and
// removed after them.
class OldFiles {
 public:
  OldFiles() = default;
  // Of the paths name's recorded (old) record lists, those the new listing
  // has too and those another package lists (by place) stay. Nothing stays
  // when the old record cannot be read.
  static base::Result<OldFiles> find(const RootFs& fs, const Records& db, const std::string& name,
                                     const Listing& fresh);
  // Drops those that are one of the new files, reached through a link (the
  // listing's slots know their destination folders once written).
  void keepReached(const Listing& fresh);
  // Their paths as the journal keeps them: by the folder's path without links.
  std::vector<std::string> journalPaths() const;
  // Removes all that can be removed; each one left is named on standard error.
  void removeAll() const;
  size_t size() const { return located_.paths.size(); }

 private:
  std::unique_ptr<Folders> folders_;
  std::deque<std::string> paths_;
  Located located_;
};

// Removes a file, a link (never what it leads to) or an empty folder at
// rel inside the root; a missing one counts as removed. The error reads
// "remove HOSTPATH: reason".
base::Status removeInRoot(Folders& folders, std::string_view rel);

// Removes name inside dirFd with everything below it, links never followed;
// a missing one counts as removed.
base::Status removeTreeAt(int dirFd, const std::string& name, const std::string& hostPath);

}  // namespace pkg::installer::detail

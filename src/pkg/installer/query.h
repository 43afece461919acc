// Read-only answers about what pkg installed under a root, for pkg-query.
// Nothing here writes the root: no lock file, no journal recovery; the
// caller holds Installer::WaitForDatabase while it asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pkg/packager/packager.h"

namespace pkg::installer {

struct PathOwners {
  std::string path;                 // cleaned as install cleans a record path
  bool valid = false;               // false: install refuses the path, so nothing owns it
  std::vector<std::string> owners;  // in name order
};

// The packages whose records list each path: the same cleaned path, or
// another spelling whose folder is the same folder reached through links
// inside the root, with the same last element (which is never followed).
// A recorded path missing on disk still matches by its text. One answer
// per path, in the order asked.
base::Result<std::vector<PathOwners>> FindOwners(const std::string& rootDir, const std::vector<std::string>& paths);

// The installed packages whose records name name as a dependency, in name order.
base::Result<std::vector<std::string>> FindDependents(const std::string& rootDir, const std::string& name);

// One thing wrong with an installed package.
struct Problem {
  std::string package;
  std::string path;  // the cleaned record path, or empty when the problem is no path's
  std::string what;
};

// For each package named (every installed one when names is empty): each
// recorded path is present as a file or a link (contents are not read)
// and each dependency is installed. A named package that is not installed
// fails with "package not found: %w"; a record that cannot be read fails.
base::Result<std::vector<Problem>> CheckPackages(const std::string& rootDir, const std::vector<std::string>& names);

// One entry of a package's payload, as the archive gives it.
struct PackageEntry {
  std::string path;    // cleaned, below the package's top
  std::string type;    // "file", "dir", "link", "hardlink", "fifo", "char-device", "block-device"
  uint32_t mode = 0;   // permission bits with setuid, setgid, sticky
  int64_t size = -1;   // -1 when not known as read (a staged package gives none)
  std::string target;  // a link's target; a hard link's earlier entry
};

struct PackageContents {
  packager::PkgInfo info;
  std::vector<PackageEntry> entries;  // in the order install reads them
  // What install would refuse of the package itself (its root and database
  // not looked at), with install's message.
  std::optional<base::Error> refusal;
};

// A package file read once, as install reads it. The error: the file
// cannot be opened, or its record cannot be found or read.
base::Result<PackageContents> ReadPackageContents(const std::string& packagePath);

// What installing a package file into a root would do, found without
// changing anything.
struct Conflicts {
  packager::PkgInfo info;
  std::optional<base::Error> refusal;     // install refuses the package itself
  std::vector<std::string> missing;       // dependencies not installed
  std::vector<std::string> folders;       // listed paths where a folder stands, or a file on the way
  std::vector<std::pair<std::string, std::string>> owned;  // a listed path and another package listing it
  std::vector<std::string> unowned;       // listed paths that exist and no record lists
  std::vector<std::string> removed;       // what the upgrade would remove
  bool wouldFail() const { return refusal || !missing.empty() || !folders.empty(); }
  bool wouldReplace() const { return !owned.empty() || !unowned.empty(); }
};

// The package file is read once, as install reads it; the root need not
// exist (install makes it). The error: the file or the root's database
// cannot be read.
base::Result<Conflicts> FindConflicts(const std::string& rootDir, const std::string& packagePath);

}  // namespace pkg::installer

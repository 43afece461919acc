// Placing archive entries under a destination: the containment and
// existence tests and the creation of each kind of entry, with the
// messages every archive kind shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/io.h"
#include "base/result.h"

namespace pkg::unpack::detail {

class Destination {
 public:
  explicit Destination(std::string destDir);

  const std::string& dir() const { return dir_; }

  // destDir joined with the entry's name, cleaned.
  std::string pathOf(std::string_view name) const;

  // Whether name stays below the destination, lexically and without
  // passing through a symbolic link to a directory. A NUL byte would cut
  // the name short at the system call, so it never passes.
  bool contains(std::string_view name);

  // Creates the missing parents of the entry's path with mode 0755; the
  // error is the bare mkdir cause.
  base::Status makeParents(std::string_view name);

  // Records the entry's path as a directory made or accepted.
  void noteDir(std::string_view name);

 private:
  void noteAbsDir(std::string absPath);

  std::string dir_;
  std::string abs_;
  // Real directories (not links) seen or made below the destination, by
  // absolute path. Nothing is ever removed during a call, so they stay so.
  std::unordered_set<std::string> dirs_;
};

// Creates destDir with parents (0755) when it does not exist.
base::Status prepareDestination(const std::string& destDir);

// "checking path traversal attempt: illegal file path: NAME".
base::Error illegalPath(std::string_view name);

// Writes "YYYY/MM/DD HH:MM:SS [ERROR] Reading file in KIND archive: MSG" to
// standard error, in local time.
void logSkipped(std::string_view kind, const base::Error& cause);

// "file already exists: PATH" when anything is at path or it cannot be examined.
base::Status checkAbsent(const std::string& path);

// "PATH: making directory: CAUSE"; an existing directory is accepted.
base::Status makeDirectory(const std::string& path, mode_t perm);

// A source whose runs of zeros (holes of sparse entries) may be seeked over.
class HoleSource {
 public:
  virtual ~HoleSource() = default;
  virtual int64_t holeAhead() = 0;
  virtual void skipHole(int64_t n) = 0;
};

// Creates path (0666, truncating), sets exactly perm, copies data into it;
// holes are left as holes, which read as zeros. The parents must exist.
base::Status writeRegularFile(const std::string& path, mode_t perm, base::Reader& data, HoleSource* holes = nullptr);

// Links at path, whose parents must exist.
base::Status makeSymlink(const std::string& path, const std::string& target);
base::Status makeHardLink(const std::string& path, const std::string& oldPath);

}  // namespace pkg::unpack::detail

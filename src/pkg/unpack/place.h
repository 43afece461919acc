// Placing archive entries under a destination: the containment and
// existence tests and the creation of each kind of entry, with the
// messages every archive kind shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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
  bool contains(std::string_view name) const;

 private:
  std::string dir_;
  std::string abs_;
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

// Missing parents of path with mode 0755; the bare mkdir cause.
base::Status makeParents(const std::string& path);

// A source whose runs of zeros (holes of sparse entries) may be seeked over.
class HoleSource {
 public:
  virtual ~HoleSource() = default;
  virtual int64_t holeAhead() = 0;
  virtual void skipHole(int64_t n) = 0;
};

// Creates path (0666, truncating), sets exactly perm, copies data into it;
// holes are left as holes, which read as zeros.
base::Status writeRegularFile(const std::string& path, mode_t perm, base::Reader& data, HoleSource* holes = nullptr);

base::Status makeSymlink(const std::string& path, const std::string& target);
base::Status makeHardLink(const std::string& path, const std::string& oldPath);

}  // namespace pkg::unpack::detail

// Making a file or link under a temporary name beside its destination and
// renaming it into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace pkg::installer::detail {

// The directory part of p as the kernel reads it: everything before the
// last "/" ("." when there is none), without lexical cleaning, so that
// ".." after a linked directory still means what it means on disk.
std::string physicalDir(std::string_view p);

// A temporary file created exclusively in dir with mode (the umask
// applies); it is unlinked when the object goes away unless commit()
// renamed it into place.
class TempFile {
 public:
  static base::Result<TempFile> create(const std::string& dir, mode_t mode);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file (a failed close is a failed write) and renames it to dst.
  base::Status commit(const std::string& dst);

 private:
  TempFile(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Fd fd_;
  std::string path_;
};

// Creates a symbolic link with target in dst's directory under a
// temporary name and renames it over dst.
base::Status replaceWithSymlink(const std::string& target, const std::string& dst);

}  // namespace pkg::installer::detail

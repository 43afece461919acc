// Writing an entry's data into a file with its holes kept: runs of zeros a
// sparse entry marks are seeked over, not written, so they take no space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace pkg::unpack {

// A source whose runs of zeros (holes of sparse entries) may be seeked over.
class HoleSource {
 public:
  virtual ~HoleSource() = default;
  // Zero bytes at the current position that may be seeked over; 0 for none.
  virtual int64_t holeAhead() = 0;
  // Passes n of them.
  virtual void skipHole(int64_t n) = 0;
};

// How writeWithHoles ended, beyond its status.
struct HoleWrite {
  bool dataFailed = false;  // the error is the data's own, not the file's
  bool stopped = false;     // stop asked to end early: the file is incomplete
};

// Writes data from its position to its end into fd at fd's offset, with
// the holes holes reports (none when null) seeked over; a hole at the end
// is made by ftruncate. buf (n bytes) is the caller's. stop, when given,
// is asked after each write with the bytes written since the last call.
// Errors: the data's as they come, else "seek|write|truncate PATH: reason".
base::Status writeWithHoles(int fd, const std::string& path, base::Reader& data, HoleSource* holes, char* buf,
                            size_t n, HoleWrite* how = nullptr, const std::function<bool(size_t)>& stop = nullptr);

}  // namespace pkg::unpack

// Streaming tar reader: ustar, pax and GNU headers, long names, base-256
// numbers and the GNU and pax sparse layouts. Entries come one at a time;
// the reader itself yields the current entry's data (holes as zeros).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "pkg/unpack/formats/modtime.h"

namespace pkg::unpack::formats {

namespace tartype {
inline constexpr char kRegular = '0';
inline constexpr char kOldRegular = '\0';
inline constexpr char kHardLink = '1';
inline constexpr char kSymlink = '2';
inline constexpr char kChar = '3';
inline constexpr char kBlock = '4';
inline constexpr char kDir = '5';
inline constexpr char kFifo = '6';
inline constexpr char kPaxLocal = 'x';
inline constexpr char kPaxGlobal = 'g';
inline constexpr char kGnuLongName = 'L';
inline constexpr char kGnuLongLink = 'K';
inline constexpr char kGnuSparse = 'S';
}  // namespace tartype

struct TarEntry {
  std::string name;
  std::string linkName;
  char type = tartype::kRegular;  // the old regular type is reported as kRegular or kDir
  uint32_t mode = 0;              // permission bits with setuid, setgid, sticky
  int64_t size = 0;               // logical size of the data
  ModTime mtime;                  // from the header, or a pax mtime record
  uint32_t uid = 0;               // numeric owner, from the header or pax uid/gid
  uint32_t gid = 0;
  bool owner = false;             // false: the header's owner fields are unreadable
  bool sparse = false;            // the data has holes (holeAhead, skipHole)
};

struct SparseFragment {
  int64_t offset = 0;
  int64_t length = 0;
};

class TarReader : public base::Reader {
 public:
  explicit TarReader(base::Reader& in);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, or nothing at the clean end of the archive.
  base::Result<std::optional<TarEntry>> next();

  // The current entry's data.
  base::Result<size_t> read(char* buf, size_t n) override;

  // Zero bytes of a sparse entry's hole at the current position, which a
  // writer may seek over instead of writing; skipHole(n) passes them.
  int64_t holeAhead();
  void skipHole(int64_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::unpack::formats

// Reading an archive's entries one at a time, in archive order, without
// placing anything on disk: for callers that decide per entry where its
// data goes. The kinds, the layers and the open messages are those of
// unpackArchive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "pkg/unpack/formats/modtime.h"
#include "pkg/unpack/holes.h"

namespace pkg::unpack {

// One entry of any archive family, as unpacking and the package reader
// both take it.
struct ArchiveEntry {
  enum class Type { kFile, kDir, kSymlink, kHardLink };
  // What a kFile entry stood for in the archive: devices and FIFOs unpack
  // as plain files holding their data, but are never installed.
  enum class Special { kNone, kCharDevice, kBlockDevice, kFifo };
  std::string name;      // as the archive spells it
  std::string linkName;  // symbolic links: the target; hard links: the earlier entry's name
  Type type = Type::kFile;
  uint32_t mode = 0;  // permission bits with setuid, setgid, sticky
  int64_t size = -1;  // bytes of data of a file, -1 when the archive does not say
  formats::ModTime mtime;
  uint32_t uid = 0;     // numeric owner, where owner says the archive gives one
  uint32_t gid = 0;
  bool owner = false;
  Special special = Special::kNone;
  bool sparse = false;  // the data has holes that may be seeked over (holeAhead, skipHole)
};

class EntryReader : public base::Reader, public HoleSource {
 public:
  // The next entry, or nothing at the end of the archive (where compressed
  // layers have been read to their end and verified). Data of the previous
  // entry that was not read is passed over.
  virtual base::Result<std::optional<ArchiveEntry>> next() = 0;
  // The current entry's data (for links of zip archives the target has
  // already been taken out of it).
  base::Result<size_t> read(char* buf, size_t n) override = 0;
  // Holes of the current entry's data (none unless the entry says sparse).
  int64_t holeAhead() override { return 0; }
  void skipHole(int64_t) override {}
};

// Opens archivePath by the ending of its name. Errors read as
// unpackArchive's do; errors of next() and read() carry the "reading file
// in KIND archive" context. An entry whose name climbs above the archive's
// top is passed over with unpacking's log line on standard error.
base::Result<std::unique_ptr<EntryReader>> openEntries(const std::string& archivePath);

}  // namespace pkg::unpack

// The package information record, its .pkginfo file, and reading package
// files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pkg::packager {

struct PkgInfo {
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Files;
  std::string InstallDate;
};

// The six-line .pkginfo text of a record.
std::string formatPkgInfo(const PkgInfo& info);
// Its size in bytes, without making it.
size_t formattedSize(const PkgInfo& info);

// What a reader keeps of a record: a list left out is checked as decoding
// checks it, and given empty.
struct RecordParts {
  bool dependencies = true;
  bool files = true;
  // When set, only the files it says yes to are kept: each decoded entry is
  // offered once, in list order, so a reader may drop most of a long list
  // without it ever being held.
  std::function<bool(std::string_view entry)> keepFile = nullptr;
};

// Decodes .pkginfo text; the error is the decoder's "toml: ..." message.
base::Result<PkgInfo> decodePkgInfo(std::string_view document, const RecordParts& keep = {});

// Records are small: anything larger is refused before it is read.
inline constexpr int64_t kMaxRecordSize = int64_t{64} << 20;

// Reads a record file. Links are not followed and only a regular file of
// at most kMaxRecordSize bytes is read, so a record can never be a host
// file, a device or a FIFO.
base::Result<PkgInfo> readPkgInfoFromFile(const std::string& path);
// The same for name inside the open directory dirFd; path is the file's
// path for messages.
base::Result<PkgInfo> readPkgInfoAt(int dirFd, const std::string& name, const std::string& path,
                                    const RecordParts& keep = {});
// The record's bytes by the same rules, undecoded.
base::Result<std::string> readRecordAt(int dirFd, const std::string& name, const std::string& path);
// The same for a record already open as fd (opened without following links).
base::Result<std::string> readRecordOpened(int fd, const std::string& path);
// The same for another file of the database, at most cap bytes (a whole
// number of MiB); what names it in the message for a larger one.
base::Result<std::string> readCappedAt(int dirFd, const std::string& name, const std::string& path, int64_t cap,
                                       std::string_view what);

class Packager {
 public:
  // Nothing in reading a package needs a work folder: the argument is not kept.
  explicit Packager(std::string /*workDir*/) {}

  base::Status Extract(const std::string& archivePath, const std::string& destDir) const;
  // Unpacks the whole package, not only its record, so a record is given
  // only for a package that unpacks; installation reads it as it streams.
  base::Result<PkgInfo> ReadPkgInfo(const std::string& archivePath) const;
};

inline Packager NewPackager(std::string workDir) { return Packager(std::move(workDir)); }

}  // namespace pkg::packager

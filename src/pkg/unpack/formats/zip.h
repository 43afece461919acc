// Zip reader over the central directory (Zip64 included). Entry data is
// read through the codecs and checked against its CRC-32 and size at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "pkg/unpack/formats/modtime.h"

namespace pkg::unpack::formats {

struct ZipEntry {
  std::string name;
  uint16_t madeBy = 0;  // high byte: the creating system
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
  uint32_t externalAttrs = 0;
  // The extended timestamp field's time when present, else the MS-DOS date
  // and time read as local time.
  ModTime mtime;
};

// What the creating system's attributes say about an entry.
struct ZipMode {
  uint32_t perm = 0;  // permission bits with setuid, setgid, sticky
  bool dir = false;
  bool symlink = false;
};
ZipMode zipModeOf(const ZipEntry& e);

class ZipArchive {
 public:
  // Reads the central directory of the size bytes readable at fd (not
  // owned); path names the file in read errors.
  static base::Result<ZipArchive> open(int fd, uint64_t size, std::string path);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry's uncompressed data; the stream fails at its end when the
  // CRC-32 or the size does not match the central directory.
  base::Result<std::unique_ptr<base::Reader>> openEntry(const ZipEntry& e) const;

 private:
  ZipArchive(int fd, uint64_t size, int64_t base, std::string path)
      : fd_(fd), size_(size), base_(base), path_(std::move(path)) {}
  int fd_;
  uint64_t size_;
  int64_t base_;  // bytes prepended to the archive (self-extracting stubs)
  std::string path_;
  std::vector<ZipEntry> entries_;
};

}  // namespace pkg::unpack::formats

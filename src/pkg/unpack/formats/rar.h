// RAR 1.5-4.x and 5.0 reading through libarchive (its rar and rar5 formats
// only), following a multi-volume set into the volumes beside the first.
// No password is ever supplied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"
#include "pkg/unpack/formats/modtime.h"

namespace pkg::unpack::formats {

struct RarEntry {
  enum class Type { kFile, kDir, kSymlink, kHardLink };
  std::string name;
  std::string linkName;  // hard links: the earlier entry's name
  Type type = Type::kFile;
  uint32_t mode = 0;  // permission bits with setuid, setgid, sticky
  ModTime mtime;      // as libarchive gives it, when the entry has one
};

// Where the volumes of a set come from: the file system by default; tests
// and fuzzing hand in volumes held in memory.
struct RarVolumeSource {
  std::function<bool(const std::string& path)> exists;
  // A readable, seekable descriptor of the volume.
  std::function<base::Result<base::Fd>(const std::string& path)> open;

  static RarVolumeSource fileSystem();
};

// The first volume and the further ones that lie beside it, in order:
// NAME.partN.rar, NAME.part(N+1).rar, ... or NAME.rar, NAME.r00, NAME.r01, ...
std::vector<std::string> rarVolumes(const std::string& first,
                                    const std::function<bool(const std::string&)>& exists);
std::vector<std::string> rarVolumes(const std::string& first);

class RarReader : public base::Reader {
 public:
  ~RarReader() override;
  RarReader(const RarReader&) = delete;
  RarReader& operator=(const RarReader&) = delete;

  static base::Result<std::unique_ptr<RarReader>> open(const std::string& firstVolume);
  static base::Result<std::unique_ptr<RarReader>> open(const std::string& firstVolume, RarVolumeSource source);

  // The next entry, or nothing at the end of the archive.
  base::Result<std::optional<RarEntry>> next();

  // The current entry's data.
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  struct Impl;
  explicit RarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::unpack::formats

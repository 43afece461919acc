// The package information record, its .pkginfo file, and reading package
// files.
#pragma once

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

// Decodes .pkginfo text; the error is the decoder's "toml: ..." message.
base::Result<PkgInfo> decodePkgInfo(std::string_view document);

base::Result<PkgInfo> readPkgInfoFromFile(const std::string& path);

class Packager {
 public:
  explicit Packager(std::string workDir) : workDir_(std::move(workDir)) {}
  const std::string& workDir() const { return workDir_; }

  base::Status Extract(const std::string& archivePath, const std::string& destDir) const;
  base::Result<PkgInfo> ReadPkgInfo(const std::string& archivePath) const;

 private:
  std::string workDir_;
};

inline Packager NewPackager(std::string workDir) { return Packager(std::move(workDir)); }

}  // namespace pkg::packager

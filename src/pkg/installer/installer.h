// The Installer: installation under a root and the package database.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/packager/packager.h"

namespace pkg::installer {

class Installer {
 public:
  explicit Installer(std::string rootDir);
  const std::string& rootDir() const { return rootDir_; }
  const std::string& pkgDB() const { return pkgDB_; }

  base::Status Install(const std::string& packagePath);
  base::Result<std::vector<std::string>> ListInstalled() const;
  base::Result<packager::PkgInfo> GetPackageInfo(const std::string& packageName) const;
  base::Status Remove(const std::string& packageName);

 private:
  std::string rootDir_;
  std::string pkgDB_;
};

inline Installer NewInstaller(std::string rootDir) { return Installer(std::move(rootDir)); }

}  // namespace pkg::installer

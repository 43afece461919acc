// The Installer: installation under a root and the package database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/packager/packager.h"

namespace pkg::installer {

// What list and info hold while they read the database: no install or
// removal runs until it goes.
struct ReadHold {
  base::Fd lock;         // a shared lock; none where no lock file exists
  bool pending = false;  // an interrupted install or removal left its journal
};

// Said on standard error by list and info when the hold is pending.
inline constexpr std::string_view kPendingLine =
    "An interrupted installation or removal is pending: the next pkg install or pkg remove finishes or rolls it "
    "back\n";

class Installer {
 public:
  explicit Installer(std::string rootDir);

  // Waits while an install or removal runs; never writes the root.
  base::Result<ReadHold> WaitForDatabase() const;

  base::Status Install(const std::string& packagePath);
  base::Result<std::vector<std::string>> ListInstalled() const;
  base::Result<packager::PkgInfo> GetPackageInfo(const std::string& packageName) const;
  base::Status Remove(const std::string& packageName);

  // The steps of Install and Remove.
  base::Status checkDependencies(const std::vector<std::string>& deps) const;
  // Cleans rootDir and keeps the cleaned form.
  base::Status installFiles(const std::string& tmpDir, const packager::PkgInfo& pkgInfo);
  base::Status registerPackage(const packager::PkgInfo& pkgInfo) const;
  base::Result<packager::PkgInfo> getPackageInfo(const std::string& packageName) const;

 private:
  std::string rootDir_;
  std::string pkgDB_;
};

inline Installer NewInstaller(std::string rootDir) { return Installer(std::move(rootDir)); }

}  // namespace pkg::installer

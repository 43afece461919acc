#include "pkg/installer/installer.h"

#include "base/path.h"

namespace pkg::installer {

Installer::Installer(std::string rootDir)
    : rootDir_(std::move(rootDir)), pkgDB_(base::path::join({rootDir_, "var", "lib", "pkgdb"})) {}
base::Status Installer::Install(const std::string&) { return base::Error("installation not built yet"); }
base::Result<std::vector<std::string>> Installer::ListInstalled() const { return base::Error("database not built yet"); }
base::Result<packager::PkgInfo> Installer::GetPackageInfo(const std::string&) const {
  return base::Error("database not built yet");
}
base::Status Installer::Remove(const std::string&) { return base::Error("database not built yet"); }

}  // namespace pkg::installer

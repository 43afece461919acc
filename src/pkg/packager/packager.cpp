#include "pkg/packager/packager.h"

namespace pkg::packager {

std::string formatPkgInfo(const PkgInfo&) { return {}; }
base::Result<PkgInfo> decodePkgInfo(std::string_view) { return base::Error("package records not built yet"); }
base::Result<PkgInfo> readPkgInfoFromFile(const std::string&) { return base::Error("package records not built yet"); }
base::Status Packager::Extract(const std::string&, const std::string&) const { return base::Error("not built yet"); }
base::Result<PkgInfo> Packager::ReadPkgInfo(const std::string&) const { return base::Error("not built yet"); }

}  // namespace pkg::packager

/*
 * Runs installation as a transaction over package entries. Install opens a package file and takes
 * the entries, record and kind from it; installFiles reads entries from a folder already unpacked,
 * with a record its caller supplies. Both clean rootDir_ before building the Transaction and pass
 * the Installer itself to its run.
 */
#include "pkg/installer/installer.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/tempfile.h"
#include "pkg/installer/detail/package.h"
#include "pkg/installer/detail/transaction.h"
#include "pkg/packager/contract.h"

namespace pkg::installer {

using detail::Transaction;
using unpack::ArchiveEntry;

// The join reads the member because the parameter has been moved from by then; this relies on
// rootDir_ being declared before pkgDB_.
Installer::Installer(std::string rootDir)
    : rootDir_(std::move(rootDir)), pkgDB_(base::path::join({rootDir_, packager::kDatabaseDir})) {}

base::Status Installer::Install(const std::string& packagePath) {
  base::interrupt::Guard guard;
  auto p = detail::openPackage(packagePath);
  if (!p) return p.error();
  // An empty root skips clean, so the next line still sees it as empty.
  rootDir_ = rootDir_.empty() ? rootDir_ : base::path::clean(rootDir_);
  if (rootDir_.empty()) return base::wrap("failed to install files", base::Error("root directory cannot be empty"));
  Transaction t(rootDir_, (*p)->info, (*p)->stagingPath, (*p)->kind, /*record=*/true);
  // payload points at a source that p owns, so p must outlive the run.
  return t.run(*(*p)->payload, *this);
}

// Names must match whole, and the first absent one ends the search: with only a installed, {a, b,
// c} reports b.
base::Status Installer::checkDependencies(const std::vector<std::string>& deps) const {
  auto installed = ListInstalled();
  if (!installed) return installed.error();
  for (const auto& dep : deps) {
    if (std::find(installed->begin(), installed->end(), dep) == installed->end()) {
      return base::Error("dependency not installed: " + dep);
    }
  }
  return {};
}

base::Status Installer::installFiles(const std::string& tmpDirArg, const packager::PkgInfo& pkgInfo) {
  if (tmpDirArg.empty()) return base::Error("temporary directory cannot be empty");
  if (rootDir_.empty()) return base::Error("root directory cannot be empty");
  base::interrupt::Guard guard;
  std::string tmpDir = base::path::clean(tmpDirArg);
  rootDir_ = base::path::clean(rootDir_);
  auto staged = detail::stagedEntries(tmpDir, {});
  if (!staged) return staged.error();
  Transaction t(rootDir_, pkgInfo, tmpDir, "tar", /*record=*/false);
  auto st = t.run(**staged, *this);
  // The step's own messages, without the context Install adds.
  if (!st && st.error().cause() != nullptr && st.error().context() == "failed to install files")
    return *st.error().cause();
  return st;
}

}  // namespace pkg::installer

#include "pkg/installer/installer.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/tempfile.h"
#include "pkg/installer/detail/source.h"
#include "pkg/installer/detail/transaction.h"
#include "pkg/packager/contract.h"

namespace pkg::installer {

using detail::Transaction;
using unpack::ArchiveEntry;

Installer::Installer(std::string rootDir)
    : rootDir_(std::move(rootDir)), pkgDB_(base::path::join({rootDir_, packager::kDatabaseDir})) {}

base::Status Installer::Install(const std::string& packagePath) {
  base::interrupt::Guard guard;
  auto reader = unpack::openEntries(packagePath);
  if (!reader) return base::wrap("failed to extract package", reader.error());
  auto first = (*reader)->next();
  if (!first) return base::wrap("failed to extract package", first.error());

  // The record says what is installed, so it is read before any file: a
  // package whose record is not the first entry is unpacked whole into
  // "<TMPDIR>/install-N" first. A streamed one never makes that folder, but
  // names its paths there too, so both ways report a package alike.
  std::optional<base::TempDir> staging;
  std::string stagingPath = base::path::join({base::tempDirRoot(), "install-" + base::randomDigits()});
  const bool streamed = first->has_value() && detail::entryPath((*first)->name) == packager::kRecordName &&
                        (*first)->type == ArchiveEntry::Type::kFile;
  if (!streamed) {
    auto made = base::TempDir::create(base::tempDirRoot(), "install-");
    if (!made) return base::wrap("failed to create temp directory", made.error());
    staging.emplace(std::move(*made));
    stagingPath = staging->path();
  }
  const std::string recordPath = base::path::join({stagingPath, ".pkginfo"});
  std::string_view kind = detail::archiveKindWord(packagePath);
  packager::PkgInfo info;
  std::unique_ptr<unpack::EntryReader> staged;
  detail::StagedModes modes;
  unpack::EntryReader* payload = reader->get();
  if (streamed) {
    // The usual layout: the record first, then the payload, read straight
    // into temporary files beside their destinations.
    std::string text;
    // A large record is held once, not grown by doubling.
    if ((*first)->size > 0) text.reserve(static_cast<size_t>(std::min<int64_t>((*first)->size, packager::kMaxRecordSize)));
    char buf[64 * 1024];
    for (;;) {
      auto k = (*reader)->read(buf, sizeof buf);
      if (!k) return base::wrap("failed to extract package", k.error());
      if (*k == 0) break;
      if (static_cast<int64_t>(text.size() + *k) > packager::kMaxRecordSize)
        return base::Error("failed to read package info: read " + recordPath +
                           ": larger than the 64 MiB a record may have");
      text.append(buf, *k);
    }
    auto decoded = packager::decodePkgInfo(text);
    if (!decoded) return base::wrap("failed to read package info", decoded.error());
    info = std::move(*decoded);
  } else {
    // Anything else is staged whole first, to find the record.
    if (first->has_value()) {
      if (auto st = detail::stageEntries(**reader, &**first, stagingPath, kind, modes); !st)
        return base::wrap("failed to extract package", st.error());
    }
    if (auto st = base::interrupt::check(); !st) return st;
    auto decoded = packager::readPkgInfoFromFile(recordPath);
    if (!decoded) return base::wrap("failed to read package info", decoded.error());
    info = std::move(*decoded);
    auto s = detail::stagedEntries(stagingPath, modes);
    if (!s) return base::wrap("failed to extract package", s.error());
    staged = std::move(*s);
    payload = staged.get();
  }
  rootDir_ = rootDir_.empty() ? rootDir_ : base::path::clean(rootDir_);
  if (rootDir_.empty()) return base::wrap("failed to install files", base::Error("root directory cannot be empty"));
  Transaction t(rootDir_, info, stagingPath, kind, /*record=*/true);
  return t.run(*payload, *this);
}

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

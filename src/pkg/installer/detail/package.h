// A package file opened as install reads it: the record first, and the
// payload after it, either straight from the archive or, when the record
// is not the first entry, from the whole package staged beside.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/tempfile.h"
#include "pkg/installer/detail/source.h"
#include "pkg/packager/packager.h"
#include "pkg/unpack/entries.h"

namespace pkg::installer::detail {

struct OpenedPackage {
  std::unique_ptr<unpack::EntryReader> reader;
  std::optional<base::TempDir> staging;  // "<TMPDIR>/install-N", made only when needed
  std::string stagingPath;               // named in messages either way
  std::string_view kind;                 // "tar", "zip" or "rar"
  packager::PkgInfo info;
  StagedModes modes;
  std::unique_ptr<unpack::EntryReader> staged;
  unpack::EntryReader* payload = nullptr;  // the entries after the record
};

// Errors carry install's contexts ("failed to extract package: %w",
// "failed to read package info: %w", "failed to create temp directory: %w").
base::Result<std::unique_ptr<OpenedPackage>> openPackage(const std::string& packagePath);

}  // namespace pkg::installer::detail

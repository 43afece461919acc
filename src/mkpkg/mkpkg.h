// pkg-mkpkg: turns a staging directory into a package file that pkg
// installs: a .pkginfo record listing every file and link, then the tree,
// in a tar written by libarchive and compressed as independent zstd frames.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/unpack/entries.h"

namespace pkg::mkpkg {

struct Options {
  std::string staging;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> dependencies;
  std::string outDir;  // empty: the work tree's packages/NAME-VERSION
  int64_t date = 0;    // seconds since the epoch: install_date and the record's time
};

// One thing under the staging directory, by its path relative to it.
struct StagedEntry {
  // A file, a folder or a symbolic link (a hard link is packed as a file).
  using Kind = unpack::ArchiveEntry::Type;
  std::string path;
  Kind kind = Kind::kFile;
  mode_t mode = 0;  // permission bits, setuid/setgid/sticky included
  int64_t mtime = 0;
  int64_t size = 0;
  std::string linkTarget;
};

// "2026-12-20T10:40:00Z".
std::string formatDate(int64_t seconds);

// SOURCE_DATE_EPOCH when set (a decimal count of seconds), else now.
base::Result<int64_t> packageDate(const char* sourceDateEpoch);

// Refusals of the names alone, before any file is looked at.
base::Status checkNames(const Options& opts);

// Every entry below staging, sorted by path in byte order, or the first
// thing pkg install would refuse (or that cannot be packed) among them.
base::Result<std::vector<StagedEntry>> scanStaging(const std::string& staging);

// The directory the package goes to: opts.outDir, or <work>/packages/NAME-VERSION
// when staging is <work>/staging/<something>.
base::Result<std::string> outputDir(const Options& opts);

// Checks everything, then writes DIR/NAME-VERSION.pkg.tar.zst (through a
// temporary file renamed into place) and returns its path. Nothing is
// written when a check fails.
base::Result<std::string> makePackage(const Options& opts);

}  // namespace pkg::mkpkg

// Package files made at test time with the real archivers, for the
// installer and the packager tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

enum class Kind { Tar, TarGz, TarZst, Zip };

// ".tar", ".tar.gz", ".tar.zst", ".zip".
std::string ending(Kind kind);
// For test names.
std::string kindName(Kind kind);
const std::vector<Kind>& allKinds();

// One entry of a package: a regular file with content and mode, or, when
// linkTarget is not empty, a symbolic link.
struct Entry {
  Entry(std::string p, std::string c, mode_t m = 0644, std::string link = "")
      : path(std::move(p)), content(std::move(c)), mode(m), linkTarget(std::move(link)) {}
  std::string path;
  std::string content;
  mode_t mode = 0644;
  std::string linkTarget;
};

// Lays out pkginfo (the .pkginfo text; none when empty) and the entries in
// a fresh folder under workDir and packs its top level with tar or zip.
// Returns the package file's path, workDir/<stem><ending>. Throws when a
// tool fails.
std::string makePackage(const std::string& workDir, const std::string& stem, Kind kind, const std::string& pkginfo,
                        const std::vector<Entry>& entries);

// A .pkginfo text with the given fields (plain texts: no escapes needed).
std::string record(const std::string& name, const std::string& version, const std::vector<std::string>& files,
                   const std::vector<std::string>& deps = {}, const std::string& description = "",
                   const std::string& installDate = "");

}  // namespace testsupport

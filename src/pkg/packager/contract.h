// What package files, the database and the tools that make packages agree
// on: where the database lies inside a root, what may name a package, and
// where a record's Files entry lands. pkg install, pkg remove and pkg-mkpkg
// all check by these rules, so one never accepts what another refuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pkg::packager {

// The database folder inside a root, and the record's name in a package's
// top level and in each package's database folder.
inline constexpr std::string_view kDatabaseDir = "var/lib/pkgdb";
inline constexpr std::string_view kRecordName = ".pkginfo";

// Whether rel (a cleaned path inside the root) is the database or lies in it.
bool insideDatabase(std::string_view rel);

// A package name is one folder name inside the database: not empty, not
// "." or "..", without "/" and without a NUL byte (which the system calls
// would cut the name at).
bool isPackageName(std::string_view name);
// The same as an error: "invalid package name: %q".
base::Status checkPackageName(std::string_view name);

// A record path this long or longer, cleaned, is refused.
inline constexpr size_t kMaxPathBytes = 4096;

// Where a record's Files entry lands inside the root: cleaned, without a
// leading "/". Refused: an empty entry ("file path cannot be empty"), one
// with a NUL byte ("file path contains a NUL byte: %q"), and one that
// climbs above the root, is the root itself, lies in the database or is
// kMaxPathBytes long or longer ("invalid file path: %s" with the cleaned
// path).
base::Result<std::string> recordPath(std::string_view entry);
// Whether recordPath(entry) accepts entry as it is spelled (a quick test
// that may say no to some such entries, which recordPath then decides).
bool isCleanRecordPath(std::string_view entry);

}  // namespace pkg::packager

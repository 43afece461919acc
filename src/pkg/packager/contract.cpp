#include "pkg/packager/contract.h"

#include "base/format.h"
#include "base/path.h"

namespace pkg::packager {

namespace {

// Whether cleaning would leave p as it is and it has no leading "/" (a
// quick test that may say no to some clean paths, which are then cleaned).
bool looksClean(std::string_view p) {
  return !p.empty() && p[0] != '/' && p[0] != '.' && p.back() != '/' && p.find("//") == std::string_view::npos &&
         p.find("/.") == std::string_view::npos;
}

}  // namespace

bool insideDatabase(std::string_view rel) {
  return rel.starts_with(kDatabaseDir) && (rel.size() == kDatabaseDir.size() || rel[kDatabaseDir.size()] == '/');
}

bool isPackageName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Status checkPackageName(std::string_view name) {
  if (!isPackageName(name)) return base::Error("invalid package name: " + base::quote(name));
  return {};
}

bool isCleanRecordPath(std::string_view entry) {
  return looksClean(entry) && entry.size() < kMaxPathBytes && entry.find('\0') == std::string_view::npos &&
         !insideDatabase(entry);
}

base::Result<std::string> recordPath(std::string_view entry) {
  if (isCleanRecordPath(entry)) return std::string(entry);
  if (entry.empty()) return base::Error("file path cannot be empty");
  if (entry.find('\0') != std::string_view::npos)
    return base::Error("file path contains a NUL byte: " + base::quote(entry));
  std::string cleaned = looksClean(entry) ? std::string(entry) : base::path::clean(entry);
  // Also a top-level name that merely begins with two dots, as "..hidden".
  // No system takes a path this long; refused before it costs anything.
  if (cleaned.starts_with("..") || cleaned.size() >= kMaxPathBytes) return base::Error("invalid file path: " + cleaned);
  size_t lead = cleaned.find_first_not_of('/');
  std::string rel = lead == std::string::npos ? std::string() : cleaned.substr(lead);
  if (rel.empty() || rel == "." || insideDatabase(rel)) return base::Error("invalid file path: " + cleaned);
  return rel;
}

}  // namespace pkg::packager

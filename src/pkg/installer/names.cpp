/*
 * Refuses names that cannot serve as one path element: empty, dot, dot-dot, or holding a slash or
 * NUL byte.
 */
#include "pkg/installer/detail/names.h"

#include <string>

#include "base/format.h"

namespace pkg::installer::detail {

base::Status checkPackageName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return base::Error("invalid package name: " + base::quote(name));
  }
  return {};
}

}  // namespace pkg::installer::detail

// Build isolation: as root, every recipe command runs in a mount namespace
// of its own where the whole file system is read-only except the work tree,
// the temporary directory, $HOME, /dev/shm and the paths the user names, so
// that a Makefile which ignores DESTDIR cannot overwrite the host. A guard
// against stray writes, not a sandbox: device nodes stay writable.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace pkg::builder::detail {

inline constexpr const char* kIsolationVariable = "PKG_BUILD_ISOLATION";
inline constexpr const char* kWritableVariable = "PKG_BUILD_WRITABLE";

// What the two variables ask for; null or empty values are unset.
struct IsolationSettings {
  bool on = true;
  std::vector<std::string> writable;  // absolute paths that exist, as written
};
base::Result<IsolationSettings> isolationSettings(const char* isolation, const char* writable);

class Isolation {
 public:
  // Off: commands run as they are.
  Isolation() = default;
  // Active when settings ask for it and we run as root. workDir must exist
  // and be a directory.
  static Isolation make(const IsolationSettings& settings, const std::string& workDir);

  bool active() const { return active_; }

  // In the child between fork and exec, so nothing but system calls on
  // what make() prepared: 0 once the namespace stands, else the errno with
  // *failed naming the step.
  int enter(int* failed) noexcept;
  // That step and errno as "op path: reason".
  base::Error describe(int failed, int err) const;
  // The set-up failed: says so on standard error, once, and turns off.
  void giveUp(const base::Error& why);

 private:
  int namespaceTop(int* failed) noexcept;

  bool active_ = false;
  bool rootIsMount_ = true;  // false inside a chroot of a plain directory
  std::vector<std::string> paths_;  // writable, real, none inside another
  std::vector<int> trees_;  // the child's clones of those, one each
  std::string workDir_;     // real path, a directory below "/"
  std::string cwd_;         // ours, to enter again in the new tree
};

}  // namespace pkg::builder::detail

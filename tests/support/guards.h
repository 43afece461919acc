// Process-wide settings a test changes for its own duration, put back when
// the guard goes away.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace testsupport {

// Sets an environment variable ("" sets it empty), or with nullopt unsets it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory; throws when it cannot.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::string old_;
};

// Puts fd in place of the descriptor `target` (a standard stream) until
// restore() or the guard's end. The saved copy is close-on-exec and above
// the standard three, so children started meanwhile do not inherit it.
class FdSwap {
 public:
  FdSwap(int target, int fd);
  ~FdSwap() { restore(); }
  FdSwap(const FdSwap&) = delete;
  FdSwap& operator=(const FdSwap&) = delete;
  void restore();

 private:
  int target_;
  int saved_;
};

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

}  // namespace testsupport

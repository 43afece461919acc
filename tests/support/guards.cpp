/*
 * Saves a process-wide setting in the constructor and restores it in the destructor. The settings
 * belong to the whole process, so other threads see the change too.
 */
#include "support/guards.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, which the destructor tells apart from a variable
  // set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

CwdGuard::CwdGuard(const std::string& dir) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
  old_ = buf;
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir + " failed");
}

CwdGuard::~CwdGuard() { (void)!::chdir(old_.c_str()); }

// The 3 is the lowest number the copy may take.
FdSwap::FdSwap(int target, int fd) : target_(target), saved_(::fcntl(target, F_DUPFD_CLOEXEC, 3)) {
  if (saved_ < 0) throw std::runtime_error("cannot save descriptor " + std::to_string(target));
  ::dup2(fd, target);
}

void FdSwap::restore() {
  if (saved_ < 0) return;
  ::dup2(saved_, target_);
  ::close(saved_);
  // Marks the swap as undone, so the destructor does nothing after an explicit restore().
  saved_ = -1;
}

UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
UmaskGuard::~UmaskGuard() { ::umask(old_); }

}  // namespace testsupport

#include "pkg/installer/detail/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/interrupt.h"
#include "base/output.h"
#include "base/syserr.h"

namespace pkg::installer::detail {

base::Result<DbLock> DbLock::acquire(const RootFs& fs, bool create) {
  DbLock l;
  bool told = false;
  for (;;) {
    if (create) {
      auto db = fs.makeDirs(kDbRel, 0755, [&](std::string_view rel, int) -> base::Status {
        l.made_.emplace_back(rel);
        return {};
      });
      if (!db) return db.error();
      l.db_ = std::move(*db);
    } else {
      int fd = fs.openRaw(kDbRel, O_PATH | O_DIRECTORY);
      if (fd < 0) {
        if (errno == ENOENT) return l;
        return base::sysError("open", fs.host(kDbRel), errno);
      }
      l.db_.reset(fd);
    }
    int fd = base::openAt(l.db_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW, 0644, /*stopOnSignal=*/true);
    if (fd < 0) {
      if (auto st = base::interrupt::check(); !st) return st.error();
      // Removed with its folder by a run that undid its first install.
      if (errno == ENOENT) continue;
      return base::sysError("open", fs.host(joinRel(kDbRel, kLockName)), errno);
    }
    base::Fd lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return base::sysError("flock", fs.host(joinRel(kDbRel, kLockName)), errno);
      if (!told && ::isatty(2) == 1) {
        (void)base::writeErr(std::string(kWaitingLine));
        told = true;
      }
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return base::sysError("flock", fs.host(joinRel(kDbRel, kLockName)), errno);
        if (auto st = base::interrupt::check(); !st) return st.error();
      }
    }
    // The holder may have removed the file (undoing a first install): a
    // lock on a file no longer in the folder coordinates nothing.
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && ::fstatat(l.db_.get(), kLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        RootFs::sameFile(held, now)) {
      l.lock_ = std::move(lock);
      return l;
    }
    if (auto st = base::interrupt::check(); !st) return st.error();
  }
}

void DbLock::undoMade(const RootFs& fs) {
  if (made_.empty() || !lock_.valid()) return;
  auto entries = base::readDirSortedAt(db_.get(), fs.host(kDbRel));
  if (!entries || entries->size() != 1 || (*entries)[0].name != kLockName) return;
  (void)::unlinkat(db_.get(), kLockName, 0);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    std::string parent(dirPart(*it));
    int pfd = fs.openRaw(parent, O_PATH | O_DIRECTORY);
    if (pfd < 0) break;
    std::string name(lastPart(*it));
    int r = ::unlinkat(pfd, name.c_str(), AT_REMOVEDIR);
    ::close(pfd);
    if (r != 0) break;
  }
  made_.clear();
  lock_.reset();
}

}  // namespace pkg::installer::detail

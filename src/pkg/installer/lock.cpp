#include "pkg/installer/detail/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/interrupt.h"
#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/journal.h"
#include "pkg/installer/installer.h"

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

base::Result<DbReadLock> DbReadLock::acquire(const RootFs& fs) {
  DbReadLock l;
  // Without a database the reader reports that itself.
  base::Fd db(fs.openRaw(kDbRel, O_PATH | O_DIRECTORY));
  if (!db.valid()) return l;
  const std::string lockPath = fs.host(joinRel(kDbRel, kLockName));
  bool told = false;
  for (;;) {
    // Non-blocking, so a FIFO put there cannot hold the open.
    int fd = base::openAt(db.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT) return base::sysError("open", lockPath, errno);
      break;  // no install or removal ever ran here, or the file went with its first install
    }
    base::Fd lock(fd);
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return base::sysError("flock", lockPath, errno);
      if (!told && ::isatty(2) == 1) {
        (void)base::writeErr(std::string(kWaitingLine));
        told = true;
      }
      while (::flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) return base::sysError("flock", lockPath, errno);
      }
    }
    // A holder that undid its first install removed the file it locked.
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && ::fstatat(db.get(), kLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        RootFs::sameFile(held, now)) {
      l.lock_ = std::move(lock);
      break;
    }
  }
  struct stat st;
  l.pending_ = ::fstatat(db.get(), kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  return l;
}

}  // namespace pkg::installer::detail

namespace pkg::installer {

base::Result<ReadHold> Installer::WaitForDatabase() const {
  ReadHold hold;
  // A root that cannot be opened is left to the reader to report.
  auto fs = detail::RootFs::open(rootDir_.empty() ? "." : base::path::clean(rootDir_));
  if (!fs) return hold;
  auto lock = detail::DbReadLock::acquire(*fs);
  if (!lock) return base::wrap("failed to lock the package database", lock.error());
  hold.pending = lock->pending();
  hold.lock = lock->takeLock();
  return hold;
}

}  // namespace pkg::installer

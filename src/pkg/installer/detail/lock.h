// The database folder inside the root and its lock: one install or
// removal at a time, and none while list or info reads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

// Where the database lies inside the root, and its lock file (a file, so
// listing, which shows folders only, never shows it).
inline constexpr std::string_view kDbRel = packager::kDatabaseDir;
inline constexpr const char* kLockName = ".lock";

// The line shown on standard error, once, when another pkg holds the lock
// and standard error is a terminal.
inline constexpr std::string_view kWaitingLine = "Waiting for the package database lock held by another pkg...\n";

// An exclusive flock on <db>/.lock, held for the object's life.
class DbLock {
 public:
  // Opens (creating when create is set) the database folder and waits for
  // its lock; a signal ends the wait with the interruption error. With
  // create unset and no database, the lock is not held (held() false).
  static base::Result<DbLock> acquire(const RootFs& fs, bool create);

  bool held() const { return lock_.valid(); }
  int dbFd() const { return db_.get(); }
  // Takes back what acquire made (lock file and folders) when the database
  // holds nothing else, so a failed first install leaves the root as it was.
  void undoMade(const RootFs& fs);

 private:
  base::Fd db_;
  base::Fd lock_;
  std::vector<std::string> made_;
};

// A shared flock on <db>/.lock, for readers: waits while an install or
// removal runs. Only a lock file already there is opened, for reading, so
// a reader never writes the root and works where it cannot.
class DbReadLock {
 public:
  // Nothing to wait for without a database or a lock file (held() false).
  static base::Result<DbReadLock> acquire(const RootFs& fs);

  bool held() const { return lock_.valid(); }
  // A journal lay in the database once the lock was had: a run was cut off
  // and the next install or removal will finish or undo it.
  bool pending() const { return pending_; }
  base::Fd takeLock() { return std::move(lock_); }

 private:
  base::Fd lock_;
  bool pending_ = false;
};

}  // namespace pkg::installer::detail

#include "pkg/installer/detail/txn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/interrupt.h"
#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/workers.h"
#include "pkg/installer/detail/names.h"
#include "pkg/packager/packager.h"

namespace pkg::installer::detail {

std::string newTransactionId() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::time(nullptr));
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(v % 1000000000000ull));
  return buf;
}

// --- lock ---------------------------------------------------------------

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

// --- journal ------------------------------------------------------------
//
// A sequence of records: a tag byte, then each field followed by a NUL
// byte (no path or record text holds one), then a line feed.
//   B op txid name   the transaction ("install" or "remove")
//   D rel            a folder it makes
//   T rel            a folder that may hold its temporary files
//   R dir tmp name   after commit: rename dir/tmp to dir/name
//   O rel            after commit: remove rel
//   U name           after commit: remove the database folder of name
//   C                committed
// Without C nothing irreversible has happened, and undoing is removing the
// temporary files and the folders made.

void Journal::append(std::string& out, char tag, std::initializer_list<std::string_view> fields) {
  out += tag;
  for (auto f : fields) {
    out.append(f);
    out += '\0';
  }
  out += '\n';
}

base::Result<Journal> Journal::begin(int dbFd, const std::string& dbHost, std::string_view op,
                                     const std::string& txid, const std::string& name) {
  std::string path = base::path::join({dbHost, kJournalName});
  // Written in place, not beside and renamed as other files are: each
  // record must count from the moment it is written, not from a commit.
  int fd = base::openAt(dbFd, kJournalName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::sysError("open", path, errno);
  Journal j(base::Fd(fd), dbFd, path);
  if (auto st = j.add('B', {op, txid, name}); !st) return st.error();
  return j;
}

Journal::~Journal() {
  if (open_ && fd_.valid()) finish();
}

base::Status Journal::add(char tag, std::initializer_list<std::string_view> fields) {
  std::string rec;
  append(rec, tag, fields);
  return base::writeAll(fd_.get(), rec, path_);
}

base::Status Journal::flushIfLarge() {
  if (queued_.size() < (64u << 10)) return {};
  auto st = base::writeAll(fd_.get(), queued_, path_);
  queued_.clear();
  return st;
}

base::Status Journal::queueRename(std::string_view dirRel, std::string_view tmp, std::string_view name) {
  append(queued_, 'R', {dirRel, tmp, name});
  return flushIfLarge();
}
base::Status Journal::queueRemove(std::string_view rel) {
  append(queued_, 'O', {rel});
  return flushIfLarge();
}
base::Status Journal::queueUnregister(std::string_view name) {
  append(queued_, 'U', {name});
  return flushIfLarge();
}

base::Status Journal::commit() {
  append(queued_, 'C', {});
  if (auto st = base::writeAll(fd_.get(), queued_, path_); !st) return st;
  queued_.clear();
  if (::fdatasync(fd_.get()) != 0) return base::sysError("fsync", path_, errno);
  // The journal's own name must survive a power loss too.
  int d = ::openat(dbFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

void Journal::finish() {
  if (!open_) return;
  open_ = false;
  fd_.reset();
  (void)::unlinkat(dbFd_, kJournalName, 0);
}

namespace {

struct Parsed {
  std::string op, txid, name;
  std::vector<std::string> made, temps;
  std::vector<std::vector<std::string>> after;  // R, O, U records in order, tag first
  bool committed = false;
};

Parsed parseJournal(const std::string& s) {
  Parsed p;
  size_t i = 0;
  while (i < s.size()) {
    char tag = s[i++];
    std::vector<std::string> fields;
    for (;;) {
      if (i >= s.size()) return p;  // torn at the end
      if (s[i] == '\n') {
        ++i;
        break;
      }
      size_t z = s.find('\0', i);
      if (z == std::string::npos) return p;
      fields.emplace_back(s, i, z - i);
      i = z + 1;
    }
    switch (tag) {
      case 'B':
        if (fields.size() == 3) {
          p.op = fields[0];
          p.txid = fields[1];
          p.name = fields[2];
        }
        break;
      case 'D':
        if (fields.size() == 1) p.made.push_back(fields[0]);
        break;
      case 'T':
        if (fields.size() == 1) p.temps.push_back(fields[0]);
        break;
      case 'R':
      case 'O':
      case 'U':
        fields.insert(fields.begin(), std::string(1, tag));
        p.after.push_back(std::move(fields));
        break;
      case 'C':
        p.committed = true;
        break;
      default:
        return p;
    }
  }
  return p;
}

void rollForward(const RootFs& fs, int dbFd, const Parsed& p) {
  DirCache dirs;
  for (const auto& r : p.after) {
    if (r[0] == "R" && r.size() == 4) {
      int d = dirs.get(fs, r[1]);
      if (d >= 0) (void)::renameat(d, r[2].c_str(), d, r[3].c_str());  // a missing temp was renamed already
    } else if (r[0] == "O" && r.size() == 2) {
      (void)removeInRoot(fs, dirs, r[1]);
    } else if (r[0] == "U" && r.size() == 2 && checkPackageName(r[1]).ok()) {
      (void)removeTreeAt(dbFd, r[1], fs.host(joinRel(kDbRel, r[1])));
    }
  }
}

void rollBack(const RootFs& fs, const Parsed& p) {
  if (p.txid.size() != 12) return;
  const std::string prefix = ".pkg-" + p.txid;
  for (const auto& rel : p.temps) {
    base::Fd d(fs.openRaw(rel, O_RDONLY | O_DIRECTORY));
    if (!d.valid()) continue;
    auto entries = base::readDirSortedAt(d.get(), fs.host(rel));
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.name.starts_with(prefix)) (void)::unlinkat(d.get(), e.name.c_str(), 0);
    }
  }
  for (auto it = p.made.rbegin(); it != p.made.rend(); ++it) {
    base::Fd d(fs.openRaw(dirPart(*it), O_PATH | O_DIRECTORY));
    if (d.valid()) (void)::unlinkat(d.get(), std::string(lastPart(*it)).c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

base::Status recoverJournal(const RootFs& fs, int dbFd) {
  auto text = packager::readRecordAt(dbFd, kJournalName, fs.host(joinRel(kDbRel, kJournalName)));
  if (!text) {
    struct stat st;
    if (::fstatat(dbFd, kJournalName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
    // Not a journal of ours (a link, a device): it goes, it is never followed.
    (void)::unlinkat(dbFd, kJournalName, 0);
    return {};
  }
  Parsed p = parseJournal(*text);
  // Killed before its first record was whole: the run had changed nothing.
  if (p.op.empty()) {
    (void)::unlinkat(dbFd, kJournalName, 0);
    return {};
  }
  std::string what = p.op == "remove" ? "removal" : "installation";
  std::string line;
  if (p.committed && p.op == "remove") {
    // Its record is still there until the end: removing again finishes it.
    (void)::unlinkat(dbFd, kJournalName, 0);
    (void)removeRecorded(fs, dbFd, fs.host(kDbRel), p.name, /*withJournal=*/false);
    line = "Finished an interrupted " + what + " of " + p.name + "\n";
  } else if (p.committed) {
    rollForward(fs, dbFd, p);
    line = "Finished an interrupted " + what + " of " + p.name + "\n";
  } else {
    rollBack(fs, p);
    line = "Rolled back an interrupted " + what + " of " + p.name + "\n";
  }
  (void)::unlinkat(dbFd, kJournalName, 0);
  (void)base::writeErr(line);
  return {};
}

// --- removal ------------------------------------------------------------

int DirCache::get(const RootFs& fs, std::string_view rel) {
  if (!known_ || rel != rel_) {
    int fd = fs.openRaw(rel, O_PATH | O_DIRECTORY);
    err_ = fd < 0 ? errno : 0;
    fd_.reset(fd);
    rel_.assign(rel);
    known_ = true;
  }
  return fd_.get();
}

std::string placeKey(dev_t dev, ino_t ino, std::string_view name) {
  std::string k = std::to_string(dev) + ":" + std::to_string(ino) + "/";
  k.append(name);
  return k;
}

std::optional<std::string> placeOf(const RootFs& fs, DirCache& dirs, std::string_view rel) {
  int d = dirs.get(fs, dirPart(rel));
  struct stat st;
  if (d < 0 || ::fstat(d, &st) != 0) return std::nullopt;
  return placeKey(st.st_dev, st.st_ino, lastPart(rel));
}

base::Status removeInRoot(const RootFs& fs, DirCache& dirs, std::string_view rel) {
  std::string name(lastPart(rel));
  int d = dirs.get(fs, dirPart(rel));
  if (d < 0) {
    // A folder on the way that is gone, or is no folder, holds nothing to remove.
    int e = dirs.lastErrno();
    if (e == ENOENT || e == ENOTDIR) return {};
    return base::sysError("remove", fs.host(rel), e);
  }
  if (::unlinkat(d, name.c_str(), 0) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  if (::unlinkat(d, name.c_str(), AT_REMOVEDIR) == 0) return {};
  int rmdirErr = errno;
  if (rmdirErr == ENOENT) return {};
  // rmdir's reason matters only when the path is a folder.
  return base::sysError("remove", fs.host(rel), rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

std::optional<std::pair<size_t, base::Error>> removeManyInRoot(const RootFs& fs,
                                                               const std::vector<std::string_view>& paths) {
  constexpr size_t kChunk = 1024;
  std::vector<std::optional<std::pair<size_t, base::Error>>> failures((paths.size() + kChunk - 1) / kChunk);
  auto run = [&](size_t chunk) {
    DirCache dirs;
    for (size_t i = chunk * kChunk; i < std::min(paths.size(), (chunk + 1) * kChunk); ++i) {
      if (auto st = removeInRoot(fs, dirs, paths[i]); !st) {
        failures[chunk].emplace(i, st.error());
        return;
      }
    }
  };
  if (failures.size() <= 1) {
    for (size_t c = 0; c < failures.size(); ++c) run(c);
  } else {
    base::Workers removers(base::workerCount(8));
    for (size_t c = 0; c < failures.size(); ++c) {
      removers.submit([&run, c]() -> base::Status {
        run(c);
        return {};
      });
    }
    (void)removers.wait();
  }
  for (auto& f : failures) {
    if (f) return std::move(f);
  }
  return std::nullopt;
}

base::Status removeTreeAt(int dirFd, const std::string& name, const std::string& hostPath) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  if (e != EISDIR && e != EPERM) return base::sysError("unlinkat", hostPath, e);
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::sysError("unlinkat", hostPath, errno);
  base::Fd d(fd);
  auto entries = base::readDirSortedAt(fd, hostPath);
  if (!entries) return entries.error();
  for (const auto& ent : *entries) {
    if (auto st = removeTreeAt(fd, ent.name, hostPath + "/" + ent.name); !st) return st;
  }
  d.reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return base::sysError("unlinkat", hostPath, errno);
}

}  // namespace pkg::installer::detail

#include "pkg/installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/names.h"
#include "pkg/installer/rootfs.h"
#include "pkg/installer/source.h"
#include "pkg/installer/txn.h"
#include "pkg/packager/unpack_dir.h"

namespace pkg::installer {

namespace {

using detail::RootFs;
using unpack::ArchiveEntry;

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;
// A signal is noticed at least this often while one large file is written.
constexpr uint64_t kCheckEvery = uint64_t{64} << 20;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

std::string joinRel(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  std::string s(a);
  if (s.back() != '/') s += '/';
  s.append(b);
  return s;
}

// The first failure in list order.
class FirstFailure {
 public:
  void note(size_t index, base::Error e) {
    if (index < index_) {
      index_ = index;
      error_.emplace(std::move(e));
    }
  }
  bool any() const { return error_.has_value(); }
  size_t index() const { return index_; }
  const base::Error& error() const { return *error_; }

 private:
  size_t index_ = kNone;
  std::optional<base::Error> error_;
};

// One path the record lists, by its cleaned form.
struct Slot {
  size_t index = 0;  // its first place in the list
  std::string path;
  bool seen = false;
  bool written = false;
  ArchiveEntry::Type type = ArchiveEntry::Type::kFile;
  std::string linkTarget;
  std::string dirRel;  // the folder of the temporary file and of its destination
  std::string tmp;
  std::string name;
};

// The record's Files, checked without touching anything.
struct Listing {
  std::vector<std::string> cleaned;  // per entry; "" when the entry failed
  std::unordered_map<std::string, size_t> slotOf;
  std::vector<Slot> slots;
  FirstFailure lexical;
};

bool insideDatabase(std::string_view rel) {
  return rel == detail::kDbRel || (rel.starts_with(detail::kDbRel) && rel.size() > detail::kDbRel.size() &&
                                   rel[detail::kDbRel.size()] == '/');
}

Listing checkListing(const std::vector<std::string>& files) {
  Listing l;
  l.cleaned.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& entry = files[i];
    if (entry.empty()) {
      l.lexical.note(i, base::Error("file path cannot be empty"));
      continue;
    }
    if (entry.find('\0') != std::string::npos) {
      l.lexical.note(i, base::Error("file path contains a NUL byte: " + base::quote(entry)));
      continue;
    }
    std::string c = base::path::clean(entry);
    if (c.starts_with("..")) {
      l.lexical.note(i, base::Error("invalid file path: " + c));
      continue;
    }
    std::string rel = detail::entryPath(c);
    // The root itself, and the database with its records, lock and journal.
    if (rel.empty() || insideDatabase(rel)) {
      l.lexical.note(i, base::Error("invalid file path: " + c));
      continue;
    }
    l.cleaned[i] = rel;
    if (l.slotOf.try_emplace(rel, l.slots.size()).second) {
      Slot s;
      s.index = i;
      s.path = rel;
      l.slots.push_back(std::move(s));
    }
  }
  return l;
}

std::string copyContext(const std::string& path) { return "failed to copy file " + path; }

// Folder identities inside the database: nothing may be written there.
class DatabaseDirs {
 public:
  void add(const struct stat& st) { ids_.insert(key(st)); }
  bool contains(int fd) const {
    struct stat st;
    return ::fstat(fd, &st) == 0 && ids_.count(key(st)) != 0;
  }

 private:
  static std::string key(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::unordered_set<std::string> ids_;
};

// The other packages' records: their files, and their folders' identities.
struct OtherRecords {
  std::unordered_set<std::string> files;
  DatabaseDirs dirs;
};

base::Result<OtherRecords> readOtherRecords(const RootFs& fs, int dbFd, const std::string& self, bool withFiles) {
  OtherRecords o;
  struct stat st;
  if (::fstat(dbFd, &st) == 0) o.dirs.add(st);
  const std::string dbHost = fs.host(detail::kDbRel);
  auto entries = base::readDirSortedAt(dbFd, dbHost);
  if (!entries) return base::wrap("failed to read package database", entries.error());
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    int fd = ::openat(dbFd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    base::Fd pkgDir(fd);
    if (::fstat(fd, &st) == 0) o.dirs.add(st);
    if (!withFiles || e.name == self) continue;
    const std::string path = dbHost + "/" + e.name + "/.pkginfo";
    auto info = packager::readPkgInfoAt(fd, ".pkginfo", path);
    if (!info) {
      // A folder without a record lists nothing; any other failure hides
      // what the package owns, and guessing could delete its files.
      struct stat rst;
      if (::fstatat(fd, ".pkginfo", &rst, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
      return base::wrap("failed to read package database", base::wrap("record of " + e.name, info.error()));
    }
    for (const auto& f : info->Files) {
      std::string rel = detail::entryPath(f);
      if (!rel.empty()) o.files.insert(std::move(rel));
    }
  }
  return o;
}

// One installation: the files of a package into temporary files beside
// their destinations, then, once everything is written, the renames.
class Transaction {
 public:
  Transaction(std::string root, const packager::PkgInfo& info, std::string staging, std::string_view kind, bool record)
      : root_(std::move(root)), info_(info), staging_(std::move(staging)), kind_(kind), record_(record) {}

  base::Status run(unpack::EntryReader& payload, const Installer& installer);

 private:
  std::string source(const std::string& path) const { return base::path::join({staging_, path}); }
  // Reads the payload; with dry set only the package's own faults are looked for.
  void scan(unpack::EntryReader& payload, bool dry);
  // Notes a failure for every listed path the package does not hold as a
  // file or a link, with the reason its tree gives.
  void noteMissing();
  void write(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload);
  base::Result<int> parentOf(Slot& slot);
  base::Status writeRecord();
  void rollBack();
  base::Status fail(base::Error e);

  std::string root_;
  const packager::PkgInfo& info_;
  std::string staging_;
  std::string_view kind_;
  bool record_;

  Listing listing_;
  detail::PackageTree tree_;
  FirstFailure failure_;
  std::optional<base::Error> packageError_;
  bool interrupted_ = false;

  std::optional<RootFs> fs_;
  std::optional<detail::DbLock> lock_;
  std::optional<detail::Journal> journal_;
  std::string txid_;
  DatabaseDirs dbDirs_;
  std::vector<std::string> made_;
  std::unordered_set<std::string> tempDirs_;
  std::string cachedRel_;
  base::Fd cachedDir_;
  bool refusedInDb_ = false;
  std::optional<Slot> recordSlot_;
  std::unique_ptr<char[]> buf_;
};

base::Result<int> Transaction::parentOf(Slot& slot) {
  const std::string parent(detail::dirPart(slot.path));
  if (cachedDir_.valid() && parent == cachedRel_) return cachedDir_.get();
  cachedDir_.reset();
  refusedInDb_ = false;
  auto fd = fs_->makeDirs(parent, 0755, [&](std::string_view rel, int parentFd) -> base::Status {
    if (dbDirs_.contains(parentFd)) {
      refusedInDb_ = true;
      return base::Error("invalid file path: " + slot.path);
    }
    if (auto st = journal_->made(rel); !st) return st;
    made_.emplace_back(rel);
    return {};
  });
  if (!fd) {
    if (refusedInDb_) return fd.error();
    return base::wrap("failed to create directory " + fs_->host(parent), fd.error());
  }
  if (dbDirs_.contains(fd->get())) return base::Error("invalid file path: " + slot.path);
  cachedRel_ = parent;
  cachedDir_ = std::move(*fd);
  return cachedDir_.get();
}

void Transaction::write(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload) {
  auto parent = parentOf(slot);
  if (!parent) return failure_.note(slot.index, parent.error());
  int dirFd = *parent;
  base::Fd followed;  // the folder a link at the destination led to
  std::string dirRel(detail::dirPart(slot.path));
  std::string name(detail::lastPart(slot.path));
  const std::string tmp = detail::tempName(txid_, slot.index);
  auto entryFail = [&](base::Error err) { failure_.note(slot.index, base::wrap(copyContext(slot.path), err)); };

  // What stands at the destination: a folder cannot be replaced; a link is
  // followed, for a file, as the system under the root would follow it.
  const bool follows = e.type != ArchiveEntry::Type::kSymlink;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxLinkHops) return entryFail(base::sysError("open", fs_->host(slot.path), ELOOP));
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;
      return entryFail(base::sysError("open", fs_->host(joinRel(dirRel, name)), errno));
    }
    if (S_ISDIR(st.st_mode))
      return entryFail(base::sysError2("rename", fs_->host(joinRel(dirRel, tmp)), fs_->host(joinRel(dirRel, name)),
                                       EISDIR));
    if (!S_ISLNK(st.st_mode) || !follows) break;
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) return entryFail(base::sysError("readlink", fs_->host(joinRel(dirRel, name)), errno));
    target.resize(static_cast<size_t>(std::min<ssize_t>(n, static_cast<ssize_t>(target.size()))));
    if (target.empty()) return entryFail(base::sysError("open", fs_->host(joinRel(dirRel, name)), ENOENT));
    std::string next = base::path::isAbs(target) ? target : joinRel(dirRel, target);
    dirRel = std::string(detail::dirPart(next));
    name = std::string(detail::lastPart(next));
    if (name.empty() || name == "." || name == "..")
      return entryFail(base::sysError("open", fs_->host(next), EISDIR));
    int fd = fs_->openRaw(dirRel, O_PATH | O_DIRECTORY);
    if (fd < 0) return entryFail(base::sysError("open", fs_->host(joinRel(dirRel, tmp)), errno));
    followed.reset(fd);
    dirFd = fd;
    if (dbDirs_.contains(dirFd)) return failure_.note(slot.index, base::Error("invalid file path: " + slot.path));
  }

  if (tempDirs_.insert(dirRel).second) {
    if (auto st = journal_->temps(dirRel); !st) return entryFail(st.error());
  }
  const std::string tmpHost = fs_->host(joinRel(dirRel, tmp));

  if (e.type == ArchiveEntry::Type::kSymlink) {
    if (::symlinkat(e.linkName.c_str(), dirFd, tmp.c_str()) != 0)
      return entryFail(base::sysError2("symlink", e.linkName, tmpHost, errno));
  } else if (e.type == ArchiveEntry::Type::kHardLink) {
    // The earlier entry it names, already written beside its own destination.
    auto it = listing_.slotOf.find(detail::entryPath(e.linkName));
    const Slot* src = it == listing_.slotOf.end() ? nullptr : &listing_.slots[it->second];
    if (src == nullptr || !src->written)
      return entryFail(base::Error("open " + source(slot.path) + ": hard link to " + e.linkName +
                                   ", which the package does not list"));
    if (src->type == ArchiveEntry::Type::kSymlink) {
      if (::symlinkat(src->linkTarget.c_str(), dirFd, tmp.c_str()) != 0)
        return entryFail(base::sysError2("symlink", src->linkTarget, tmpHost, errno));
    } else {
      base::Fd srcDir(fs_->openRaw(src->dirRel, O_PATH | O_DIRECTORY));
      if (!srcDir.valid() || ::linkat(srcDir.get(), src->tmp.c_str(), dirFd, tmp.c_str(), 0) != 0)
        return entryFail(base::sysError2("link", fs_->host(joinRel(src->dirRel, src->tmp)), tmpHost, errno));
    }
    slot.linkTarget = src->linkTarget;
  } else {
    int fd = -1;
    do {
      fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR && base::interrupt::pending() == 0);
    if (fd < 0) return entryFail(base::sysError("open", tmpHost, errno));
    base::Fd out(fd);
    // From here the temporary file exists and goes on every way out; a
    // failed one goes at once, so a full disk gets its space back.
    slot.written = true;
    slot.dirRel = dirRel;
    slot.tmp = tmp;
    slot.name = name;
    auto drop = [&](base::Error err) {
      out.reset();
      (void)::unlinkat(dirFd, tmp.c_str(), 0);
      slot.written = false;
      entryFail(std::move(err));
    };
    constexpr size_t kBuf = 1 << 20;
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBuf);
    bool endsInHole = false;
    uint64_t sinceCheck = 0;
    for (;;) {
      if (int64_t h = payload.holeAhead(); h > 0) {
        if (::lseek(fd, static_cast<off_t>(h), SEEK_CUR) < 0) return drop(base::sysError("seek", tmpHost, errno));
        payload.skipHole(h);
        endsInHole = true;
        continue;
      }
      auto k = payload.read(buf_.get(), kBuf);
      if (!k) {
        packageError_.emplace(base::wrap("failed to extract package", k.error()));
        return;
      }
      if (*k == 0) break;
      endsInHole = false;
      if (auto st = base::writeAll(fd, std::string_view(buf_.get(), *k), tmpHost); !st) return drop(st.error());
      sinceCheck += *k;
      if (sinceCheck >= kCheckEvery) {
        sinceCheck = 0;
        if (base::interrupt::pending() != 0) {
          interrupted_ = true;
          return;
        }
      }
    }
    if (endsInHole) {
      off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(fd, end) != 0) return drop(base::sysError("truncate", tmpHost, errno));
    }
    // After the data: writing clears the setuid and setgid bits.
    if (::fchmod(fd, e.mode & 07777) != 0) return drop(base::sysError("chmod", tmpHost, errno));
    if (::close(out.release()) != 0 && errno != EINTR) return drop(base::sysError("close", tmpHost, errno));
    return;
  }
  slot.written = true;
  slot.dirRel = dirRel;
  slot.tmp = tmp;
  slot.name = name;
  if (e.type == ArchiveEntry::Type::kSymlink) slot.linkTarget = e.linkName;
}

void Transaction::scan(unpack::EntryReader& payload, bool dry) {
  detail::PackageTree& tree = tree_;
  using Clash = detail::PackageTree::Clash;
  for (;;) {
    if (base::interrupt::pending() != 0) {
      interrupted_ = true;
      return;
    }
    auto next = payload.next();
    if (!next) {
      packageError_.emplace(base::wrap("failed to extract package", next.error()));
      return;
    }
    if (!next->has_value()) return;
    const ArchiveEntry& e = **next;
    const std::string c = detail::entryPath(e.name);
    if (c.empty()) continue;
    using T = ArchiveEntry::Type;
    auto node = e.type == T::kDir       ? detail::PackageTree::Node::kDir
                : e.type == T::kSymlink ? detail::PackageTree::Node::kLink
                                        : detail::PackageTree::Node::kFile;
    Clash clash = tree.add(c, node);
    if (clash.kind == Clash::Kind::kDuplicate) {
      packageError_.emplace("failed to extract package: reading file in " + std::string(kind_) +
                            " archive: file already exists: " + source(c));
      return;
    }
    auto it = listing_.slotOf.find(c);
    if (it == listing_.slotOf.end()) continue;
    Slot& slot = listing_.slots[it->second];
    slot.seen = true;
    slot.type = e.type;
    if (clash.kind == Clash::Kind::kThroughLink) {
      failure_.note(slot.index, base::wrap(copyContext(c), base::Error("open " + source(c) +
                                                                       ": path runs through symbolic link " +
                                                                       source(clash.at))));
      continue;
    }
    if (clash.kind == Clash::Kind::kThroughFile) {
      failure_.note(slot.index, base::wrap(copyContext(c), base::sysError("open", source(c), ENOTDIR)));
      continue;
    }
    if (e.type == T::kDir) {
      failure_.note(slot.index, base::wrap(copyContext(c), base::sysError("read", source(c), EISDIR)));
      continue;
    }
    if (dry) continue;
    write(slot, e, payload);
    if (packageError_ || interrupted_) return;
  }
}

void Transaction::noteMissing() {
  using Clash = detail::PackageTree::Clash;
  for (const auto& s : listing_.slots) {
    if (s.seen) continue;
    base::Error why = base::sysError("open", source(s.path), ENOENT);
    const detail::PackageTree::Node* n = tree_.find(s.path);
    Clash clash = tree_.through(s.path);
    if (n != nullptr && *n == detail::PackageTree::Node::kDir) {
      // A folder only implied by the entries below it.
      why = base::sysError("read", source(s.path), EISDIR);
    } else if (clash.kind == Clash::Kind::kThroughLink) {
      why = base::Error("open " + source(s.path) + ": path runs through symbolic link " + source(clash.at));
    } else if (clash.kind == Clash::Kind::kThroughFile) {
      why = base::sysError("open", source(s.path), ENOTDIR);
    }
    failure_.note(s.index, base::wrap(copyContext(s.path), why));
  }
}

base::Status Transaction::writeRecord() {
  const std::string pkgRel = std::string(detail::kDbRel) + "/" + info_.Name;
  auto dir = fs_->makeDirs(pkgRel, 0755, [&](std::string_view rel, int) -> base::Status {
    if (auto st = journal_->made(rel); !st) return st;
    made_.emplace_back(rel);
    return {};
  });
  if (!dir) return base::wrap("failed to create package database directory", dir.error());
  Slot s;
  s.dirRel = pkgRel;
  s.tmp = detail::tempName(txid_, info_.Files.size());
  s.name = ".pkginfo";
  if (tempDirs_.insert(pkgRel).second) {
    if (auto st = journal_->temps(pkgRel); !st) return st;
  }
  const std::string tmpHost = fs_->host(joinRel(pkgRel, s.tmp));
  int fd = ::openat(dir->get(), s.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::sysError("open", tmpHost, errno);
  base::Fd out(fd);
  s.written = true;
  recordSlot_ = s;
  if (auto st = base::writeAll(fd, packager::formatPkgInfo(info_), tmpHost); !st) return st;
  if (::fsync(fd) != 0) return base::sysError("fsync", tmpHost, errno);
  if (::close(out.release()) != 0 && errno != EINTR) return base::sysError("close", tmpHost, errno);
  return {};
}

void Transaction::rollBack() {
  if (!fs_) return;
  detail::DirCache dirs;
  auto drop = [&](const Slot& s) {
    if (!s.written) return;
    auto d = dirs.get(*fs_, s.dirRel);
    if (d) (void)::unlinkat(*d, s.tmp.c_str(), 0);
  };
  for (const auto& s : listing_.slots) drop(s);
  if (recordSlot_) drop(*recordSlot_);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    base::Fd d(fs_->openRaw(detail::dirPart(*it), O_PATH | O_DIRECTORY));
    if (d.valid()) (void)::unlinkat(d.get(), std::string(detail::lastPart(*it)).c_str(), AT_REMOVEDIR);
  }
  made_.clear();
  if (journal_) journal_->finish();
  if (lock_) lock_->undoMade(*fs_);
}

base::Status Transaction::fail(base::Error e) {
  rollBack();
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  return e;
}

base::Status Transaction::run(unpack::EntryReader& payload, const Installer& installer) {
  listing_ = checkListing(info_.Files);
  const bool nameOk = !record_ || detail::checkPackageName(info_.Name).ok();

  // Whatever the package itself gets wrong is found without touching the
  // root; the first failure in list order is the one reported.
  if (listing_.lexical.any() || !nameOk) {
    if (auto st = installer.checkDependencies(info_.Dependencies); !st)
      return base::wrap("dependency check failed", st.error());
    scan(payload, /*dry=*/true);
    if (interrupted_) return base::interrupt::check();
    if (packageError_) return *packageError_;
    noteMissing();
    if (listing_.lexical.any()) failure_.note(listing_.lexical.index(), listing_.lexical.error());
    if (failure_.any()) return base::wrap("failed to install files", failure_.error());
    return base::wrap("failed to register package", detail::checkPackageName(info_.Name).error());
  }

  if (auto st = installer.checkDependencies(info_.Dependencies); !st)
    return base::wrap("dependency check failed", st.error());
  if (auto st = base::mkdirAll(root_, 0755); !st)
    return base::wrap("failed to install files", base::wrap("failed to create root directory " + root_, st.error()));
  auto fs = RootFs::open(root_);
  if (!fs)
    return base::wrap("failed to install files", base::wrap("failed to create root directory " + root_, fs.error()));
  fs_.emplace(std::move(*fs));
  auto lock = detail::DbLock::acquire(*fs_, /*create=*/true);
  if (!lock) return base::wrap("failed to lock the package database", lock.error());
  lock_.emplace(std::move(*lock));
  (void)detail::recoverJournal(*fs_, lock_->dbFd());
  // Again under the lock: another pkg may have removed a dependency meanwhile.
  if (auto st = installer.checkDependencies(info_.Dependencies); !st)
    return fail(base::wrap("dependency check failed", st.error()));

  // An upgrade removes what only the old record listed, unless another
  // package lists it too.
  std::optional<packager::PkgInfo> old;
  if (record_) {
    base::Fd oldDir(::openat(lock_->dbFd(), info_.Name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (oldDir.valid()) {
      auto o = packager::readPkgInfoAt(oldDir.get(), ".pkginfo", fs_->host(std::string(detail::kDbRel) + "/" +
                                                                             info_.Name + "/.pkginfo"));
      if (o) old = std::move(*o);
    }
  }
  auto others = readOtherRecords(*fs_, lock_->dbFd(), info_.Name, old.has_value());
  if (!others) return fail(others.error());
  dbDirs_ = std::move(others->dirs);

  txid_ = detail::newTransactionId();
  auto journal = detail::Journal::begin(lock_->dbFd(), fs_->host(detail::kDbRel), "install", txid_, info_.Name);
  if (!journal) return fail(base::wrap("failed to write the journal", journal.error()));
  journal_.emplace(std::move(*journal));

  scan(payload, /*dry=*/false);
  cachedDir_.reset();
  if (interrupted_) return fail(base::interrupt::errorFor(base::interrupt::pending()));
  if (packageError_) return fail(*packageError_);
  noteMissing();
  if (failure_.any()) return fail(base::wrap("failed to install files", failure_.error()));
  if (record_) {
    if (auto st = writeRecord(); !st) return fail(base::wrap("failed to register package", st.error()));
  }
  if (base::interrupt::pending() != 0) return fail(base::interrupt::check().error());

  std::vector<std::string> orphans;
  if (old) {
    std::unordered_set<std::string> keep(listing_.slotOf.size());
    for (const auto& s : listing_.slots) keep.insert(s.path);
    std::unordered_set<std::string> queued;
    for (const auto& f : old->Files) {
      if (f.empty() || f.find('\0') != std::string::npos || base::path::clean(f).starts_with("..")) continue;
      std::string rel = detail::entryPath(f);
      if (rel.empty() || insideDatabase(rel) || keep.count(rel) || others->files.count(rel)) continue;
      if (queued.insert(rel).second) orphans.push_back(std::move(rel));
    }
  }

  // The point of no return: from here the transaction is finished, by this
  // run or, after a kill or a power loss, by the next one.
  for (const auto& s : listing_.slots) journal_->queueRename(s.dirRel, s.tmp, s.name);
  if (recordSlot_) journal_->queueRename(recordSlot_->dirRel, recordSlot_->tmp, recordSlot_->name);
  for (const auto& o : orphans) journal_->queueRemove(o);
  if (auto st = journal_->commit(); !st) return fail(base::wrap("failed to write the journal", st.error()));

  std::optional<base::Error> late;
  detail::DirCache dirs;
  auto rename = [&](const Slot& s, const std::string& context) {
    auto d = dirs.get(*fs_, s.dirRel);
    int err = d ? (::renameat(*d, s.tmp.c_str(), *d, s.name.c_str()) == 0 ? 0 : errno) : ENOENT;
    if (err != 0 && !late)
      late.emplace(base::wrap(context, base::sysError2("rename", fs_->host(joinRel(s.dirRel, s.tmp)),
                                                       fs_->host(joinRel(s.dirRel, s.name)), err)));
  };
  for (const auto& s : listing_.slots) rename(s, "failed to install files: " + copyContext(s.path));
  if (recordSlot_) rename(*recordSlot_, "failed to register package");
  for (const auto& o : orphans) {
    if (auto st = detail::removeInRoot(*fs_, dirs, o); !st && !late)
      late.emplace(base::wrap("failed to remove old files", base::wrap("failed to remove file " + o, st.error())));
  }
  journal_->finish();
  if (late) return *late;
  return {};
}

}  // namespace

Installer::Installer(std::string rootDir)
    : rootDir_(std::move(rootDir)), pkgDB_(base::path::join({rootDir_, "var", "lib", "pkgdb"})) {}

base::Status Installer::Install(const std::string& packagePath) {
  base::interrupt::Guard guard;
  auto reader = unpack::openEntries(packagePath);
  if (!reader) return base::wrap("failed to extract package", reader.error());
  auto first = (*reader)->next();
  if (!first) return base::wrap("failed to extract package", first.error());

  // The staging folder is made only when the record is not the first
  // entry; its name also places the package's paths in messages.
  std::optional<packager::detail::UnpackDir> staging;
  std::string stagingPath = base::path::join({base::tempDirRoot(), "install-" + base::randomDigits()});
  const bool streamed = first->has_value() && detail::entryPath((*first)->name) == ".pkginfo" &&
                        (*first)->type == ArchiveEntry::Type::kFile;
  if (!streamed) {
    auto made = packager::detail::UnpackDir::create("install-");
    if (!made) return base::wrap("failed to create temp directory", made.error());
    staging.emplace(std::move(*made));
    stagingPath = staging->path();
  }
  const std::string recordPath = base::path::join({stagingPath, ".pkginfo"});
  std::string_view kind = detail::archiveKindWord(packagePath);
  packager::PkgInfo info;
  std::unique_ptr<unpack::EntryReader> staged;
  detail::StagedModes modes;
  unpack::EntryReader* payload = reader->get();
  if (streamed) {
    // The usual layout: the record first, then the payload, read straight
    // into temporary files beside their destinations.
    std::string text;
    char buf[64 * 1024];
    for (;;) {
      auto k = (*reader)->read(buf, sizeof buf);
      if (!k) return base::wrap("failed to extract package", k.error());
      if (*k == 0) break;
      if (static_cast<int64_t>(text.size() + *k) > packager::kMaxRecordSize)
        return base::Error("failed to read package info: read " + recordPath +
                           ": larger than the 64 MiB a record may have");
      text.append(buf, *k);
    }
    auto decoded = packager::decodePkgInfo(text);
    if (!decoded) return base::wrap("failed to read package info", decoded.error());
    info = std::move(*decoded);
  } else {
    // Anything else is staged whole first, to find the record.
    if (first->has_value()) {
      if (auto st = detail::stageEntries(**reader, &**first, stagingPath, kind, modes); !st)
        return base::wrap("failed to extract package", st.error());
    }
    if (auto st = base::interrupt::check(); !st) return st;
    auto decoded = packager::readPkgInfoFromFile(recordPath);
    if (!decoded) return base::wrap("failed to read package info", decoded.error());
    info = std::move(*decoded);
    auto s = detail::stagedEntries(stagingPath, modes);
    if (!s) return base::wrap("failed to extract package", s.error());
    staged = std::move(*s);
    payload = staged.get();
  }
  rootDir_ = rootDir_.empty() ? rootDir_ : base::path::clean(rootDir_);
  if (rootDir_.empty()) return base::wrap("failed to install files", base::Error("root directory cannot be empty"));
  Transaction t(rootDir_, info, stagingPath, kind, /*record=*/true);
  return t.run(*payload, *this);
}

base::Status Installer::checkDependencies(const std::vector<std::string>& deps) const {
  auto installed = ListInstalled();
  if (!installed) return installed.error();
  for (const auto& dep : deps) {
    if (std::find(installed->begin(), installed->end(), dep) == installed->end()) {
      return base::Error("dependency not installed: " + dep);
    }
  }
  return {};
}

base::Status Installer::installFiles(const std::string& tmpDirArg, const packager::PkgInfo& pkgInfo) {
  if (tmpDirArg.empty()) return base::Error("temporary directory cannot be empty");
  if (rootDir_.empty()) return base::Error("root directory cannot be empty");
  base::interrupt::Guard guard;
  std::string tmpDir = base::path::clean(tmpDirArg);
  rootDir_ = base::path::clean(rootDir_);
  auto staged = detail::stagedEntries(tmpDir, {});
  if (!staged) return staged.error();
  Transaction t(rootDir_, pkgInfo, tmpDir, "tar", /*record=*/false);
  auto st = t.run(**staged, *this);
  if (!st) {
    // The step's own messages, without the context Install adds.
    const std::string& m = st.error().message();
    const std::string prefix = "failed to install files: ";
    if (m.starts_with(prefix)) return base::Error(m.substr(prefix.size()));
  }
  return st;
}

}  // namespace pkg::installer

#include "pkg/installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/workers.h"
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

// One path the record lists, by its cleaned form. Kept small: a package
// may list hundreds of thousands.
struct Slot {
  // Where the temporary file went when a link at the destination was followed.
  struct Moved {
    std::string dirRel;
    std::string name;
  };
  std::string_view path;         // into the record, or into Listing::cleaned
  std::string linkTarget;        // for links
  std::unique_ptr<Moved> moved;  // null: beside the destination, dirPart(path)
  std::unique_ptr<base::Error> jobError;  // set by a writer thread
  uint32_t index = 0;            // its first place in the list
  ArchiveEntry::Type type = ArchiveEntry::Type::kFile;
  bool seen = false;
  bool written = false;  // a temporary file may exist
  bool unchanged = false;  // the destination already is exactly this: nothing to do
  dev_t dev = 0;         // the destination folder's identity
  ino_t ino = 0;

  std::string_view dirRel() const { return moved ? std::string_view(moved->dirRel) : detail::dirPart(path); }
  std::string_view name() const { return moved ? std::string_view(moved->name) : detail::lastPart(path); }
};

// The record's Files, checked without touching anything.
struct Listing {
  std::deque<std::string> cleaned;  // cleaned paths that differ from the record's spelling
  std::vector<Slot> slots;       // each cleaned path once, in list order
  std::vector<uint32_t> byPath;  // slots sorted by path, for lookup
  FirstFailure lexical;

  Slot* find(std::string_view path) {
    auto it = std::lower_bound(byPath.begin(), byPath.end(), path,
                               [&](uint32_t k, std::string_view p) { return slots[k].path < p; });
    if (it == byPath.end() || slots[*it].path != path) return nullptr;
    return &slots[*it];
  }
};

bool insideDatabase(std::string_view rel) {
  return rel == detail::kDbRel || (rel.starts_with(detail::kDbRel) && rel.size() > detail::kDbRel.size() &&
                                   rel[detail::kDbRel.size()] == '/');
}

Listing checkListing(const std::vector<std::string>& files) {
  Listing l;
  std::vector<std::pair<std::string_view, uint32_t>> valid;
  valid.reserve(files.size());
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
    if (rel == entry) {
      valid.emplace_back(entry, static_cast<uint32_t>(i));
    } else {
      l.cleaned.push_back(std::move(rel));
      valid.emplace_back(l.cleaned.back(), static_cast<uint32_t>(i));
    }
  }
  // Each path once, at its first place.
  std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  valid.erase(std::unique(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              valid.end());
  std::sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  l.slots.resize(valid.size());
  for (size_t k = 0; k < valid.size(); ++k) {
    l.slots[k].path = valid[k].first;
    l.slots[k].index = valid[k].second;
  }
  l.byPath.resize(l.slots.size());
  for (uint32_t k = 0; k < l.byPath.size(); ++k) l.byPath[k] = k;
  std::sort(l.byPath.begin(), l.byPath.end(), [&](uint32_t a, uint32_t b) { return l.slots[a].path < l.slots[b].path; });
  return l;
}

std::string copyContext(std::string_view path) { return "failed to copy file " + std::string(path); }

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

// Whether name in dirFd holds exactly these bytes (links not followed).
bool sameContents(int dirFd, const std::string& name, const char* data, size_t size) {
  base::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != size) return false;
  char buf[64 * 1024];
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd.get(), buf, std::min(sizeof buf, size - off), static_cast<off_t>(off));
    if (n <= 0 || std::memcmp(buf, data + off, static_cast<size_t>(n)) != 0) return false;
    off += static_cast<size_t>(n);
  }
  char extra;
  return ::pread(fd.get(), &extra, 1, static_cast<off_t>(size)) == 0;
}

// A folder inside the root, shared by the jobs that write into it.
using SharedDir = std::shared_ptr<const base::Fd>;

// One installation: the files of a package into temporary files beside
// their destinations, then, once everything is written, the renames.
// Files are written by a few threads; every decision, and the order of
// failures, stays with the reading thread.
class Transaction {
 public:
  Transaction(std::string root, const packager::PkgInfo& info, std::string staging, std::string_view kind, bool record)
      : root_(std::move(root)), info_(info), staging_(std::move(staging)), kind_(kind), record_(record) {}

  base::Status run(unpack::EntryReader& payload, const Installer& installer);

 private:
  std::string source(std::string_view path) const { return base::path::join({staging_, path}); }
  std::string tmpOf(const Slot& s) const { return detail::tempName(txid_, s.index); }
  std::string tmpHost(const Slot& s) const { return fs_->host(joinRel(s.dirRel(), tmpOf(s))); }
  // Reads the payload; with dry set only the package's own faults are looked for.
  void scan(unpack::EntryReader& payload, bool dry);
  // Notes a failure for every listed path the package does not hold as a
  // file or a link, with the reason its tree gives.
  void noteMissing();
  void write(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload);
  base::Result<SharedDir> parentOf(const Slot& slot);
  void writeStreaming(Slot& slot, int dirFd, const ArchiveEntry& e, unpack::EntryReader& payload);
  // Waits for the writer threads and takes over their failures.
  void settle();
  base::Status writeRecord();
  void renameAll(std::optional<base::Error>& late);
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
  std::unique_ptr<base::Workers> writers_;
  std::string txid_;
  DatabaseDirs dbDirs_;
  std::vector<std::string> made_;
  std::unordered_set<std::string> madeSet_;
  std::unordered_set<std::string> tempDirs_;
  std::string cachedRel_;
  SharedDir cachedDir_;
  struct stat cachedStat_ {};
  bool cachedFresh_ = false;  // made by this transaction: only its own names are in it
  bool refusedInDb_ = false;
  std::optional<Slot> recordSlot_;
  std::string recordPath_;
  std::unique_ptr<char[]> buf_;
};

// Files up to this size are read whole and written by a writer thread;
// larger ones, and sparse ones, are written as they are read.
constexpr int64_t kPooledMax = int64_t{4} << 20;
constexpr size_t kWriters = 4;
constexpr size_t kStreamBuf = 1 << 20;

base::Result<SharedDir> Transaction::parentOf(const Slot& slot) {
  const std::string_view parent = detail::dirPart(slot.path);
  if (cachedDir_ && parent == cachedRel_) return cachedDir_;
  cachedDir_.reset();
  refusedInDb_ = false;
  auto fd = fs_->makeDirs(parent, 0755, [&](std::string_view rel, int parentFd) -> base::Status {
    if (dbDirs_.contains(parentFd)) {
      refusedInDb_ = true;
      return base::Error("invalid file path: " + std::string(slot.path));
    }
    if (auto st = journal_->made(rel); !st) return st;
    made_.emplace_back(rel);
    madeSet_.emplace(rel);
    return {};
  });
  if (!fd) {
    if (refusedInDb_) return fd.error();
    return base::wrap("failed to create directory " + fs_->host(parent), fd.error());
  }
  if (dbDirs_.contains(fd->get())) return base::Error("invalid file path: " + std::string(slot.path));
  if (::fstat(fd->get(), &cachedStat_) != 0) return base::sysError("stat", fs_->host(parent), errno);
  cachedRel_ = parent;
  cachedDir_ = std::make_shared<const base::Fd>(std::move(*fd));
  cachedFresh_ = madeSet_.count(cachedRel_) != 0;
  return cachedDir_;
}

void Transaction::write(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload) {
  auto parent = parentOf(slot);
  if (!parent) return failure_.note(slot.index, parent.error());
  SharedDir dir = *parent;
  struct stat dirStat = cachedStat_;
  std::string dirRel(detail::dirPart(slot.path));
  std::string name(detail::lastPart(slot.path));
  const std::string tmp = tmpOf(slot);
  auto entryFail = [&](base::Error err) { failure_.note(slot.index, base::wrap(copyContext(slot.path), err)); };

  // What stands at the destination: a folder cannot be replaced; a link is
  // followed, for a file, as the system under the root would follow it.
  const bool follows = e.type != ArchiveEntry::Type::kSymlink;
  bool moved = false;
  std::optional<struct stat> existing;  // the regular file or link standing at the destination
  for (int hop = 0; !cachedFresh_ || moved; ++hop) {
    if (hop > kMaxLinkHops) return entryFail(base::sysError("open", fs_->host(slot.path), ELOOP));
    struct stat st;
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;
      return entryFail(base::sysError("open", fs_->host(joinRel(dirRel, name)), errno));
    }
    if (S_ISDIR(st.st_mode))
      return entryFail(base::sysError2("rename", fs_->host(joinRel(dirRel, tmp)), fs_->host(joinRel(dirRel, name)),
                                       EISDIR));
    if (!S_ISLNK(st.st_mode) || !follows) {
      existing = st;
      break;
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(dir->get(), name.c_str(), target.data(), target.size());
    if (n < 0) return entryFail(base::sysError("readlink", fs_->host(joinRel(dirRel, name)), errno));
    target.resize(std::min(static_cast<size_t>(n), target.size()));
    if (target.empty()) return entryFail(base::sysError("open", fs_->host(joinRel(dirRel, name)), ENOENT));
    std::string next = base::path::isAbs(target) ? target : joinRel(dirRel, target);
    dirRel = std::string(detail::dirPart(next));
    name = std::string(detail::lastPart(next));
    if (name.empty() || name == "." || name == "..") return entryFail(base::sysError("open", fs_->host(next), EISDIR));
    int fd = fs_->openRaw(dirRel, O_PATH | O_DIRECTORY);
    if (fd < 0) return entryFail(base::sysError("open", fs_->host(joinRel(dirRel, tmp)), errno));
    dir = std::make_shared<const base::Fd>(fd);
    moved = true;
    if (dbDirs_.contains(fd))
      return failure_.note(slot.index, base::Error("invalid file path: " + std::string(slot.path)));
    if (::fstat(fd, &dirStat) != 0) return entryFail(base::sysError("stat", fs_->host(dirRel), errno));
  }
  if (moved) slot.moved = std::make_unique<Slot::Moved>(Slot::Moved{dirRel, name});
  slot.dev = dirStat.st_dev;
  slot.ino = dirStat.st_ino;

  if (tempDirs_.insert(dirRel).second) {
    if (auto st = journal_->temps(dirRel); !st) return entryFail(st.error());
  }

  if (e.type == ArchiveEntry::Type::kSymlink) {
    slot.linkTarget = e.linkName;
    if (existing && S_ISLNK(existing->st_mode) && static_cast<size_t>(existing->st_size) == e.linkName.size()) {
      std::string now(e.linkName.size() + 1, '\0');
      ssize_t n = ::readlinkat(dir->get(), name.c_str(), now.data(), now.size());
      if (n >= 0 && static_cast<size_t>(n) == e.linkName.size() && now.compare(0, e.linkName.size(), e.linkName) == 0) {
        slot.unchanged = true;
        return;
      }
    }
    if (::symlinkat(e.linkName.c_str(), dir->get(), tmp.c_str()) != 0)
      return entryFail(base::sysError2("symlink", e.linkName, tmpHost(slot), errno));
    slot.written = true;
    slot.linkTarget = e.linkName;
    return;
  }
  if (e.type == ArchiveEntry::Type::kHardLink) {
    // The earlier entry it names, already written beside its own destination.
    Slot* src = listing_.find(detail::entryPath(e.linkName));
    if (src != nullptr) settle();  // its writer may still be at work
    if (src != nullptr && src->unchanged) {
      // The earlier entry's destination is already right: link to it.
      base::Fd srcDir(fs_->openRaw(src->dirRel(), O_PATH | O_DIRECTORY));
      const std::string srcName(src->name());
      if (!srcDir.valid() || ::linkat(srcDir.get(), srcName.c_str(), dir->get(), tmp.c_str(), 0) != 0)
        return entryFail(base::sysError2("link", fs_->host(joinRel(src->dirRel(), srcName)), tmpHost(slot), errno));
      slot.linkTarget = src->linkTarget;
      slot.written = true;
      return;
    }
    if (src == nullptr || !src->written)
      return entryFail(base::Error("open " + source(slot.path) + ": hard link to " + e.linkName +
                                   ", which the package does not list"));
    if (src->type == ArchiveEntry::Type::kSymlink) {
      if (::symlinkat(src->linkTarget.c_str(), dir->get(), tmp.c_str()) != 0)
        return entryFail(base::sysError2("symlink", src->linkTarget, tmpHost(slot), errno));
      slot.linkTarget = src->linkTarget;
    } else {
      base::Fd srcDir(fs_->openRaw(src->dirRel(), O_PATH | O_DIRECTORY));
      if (!srcDir.valid() || ::linkat(srcDir.get(), tmpOf(*src).c_str(), dir->get(), tmp.c_str(), 0) != 0)
        return entryFail(base::sysError2("link", tmpHost(*src), tmpHost(slot), errno));
    }
    slot.written = true;
    return;
  }
  if (e.size < 0 || e.size > kPooledMax || payload.holeAhead() > 0) return writeStreaming(slot, dir->get(), e, payload);

  // Read whole here, written by a writer thread.
  const size_t size = static_cast<size_t>(e.size);
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size);
  size_t got = 0;
  while (got < size) {
    auto k = payload.read(data.get() + got, size - got);
    if (!k) {
      packageError_.emplace(base::wrap("failed to extract package", k.error()));
      return;
    }
    if (*k == 0) break;
    got += *k;
  }
  // Read to the end of the entry: that is where a zip entry's checksum is
  // checked.
  char probe;
  auto more = got == size ? payload.read(&probe, 1) : base::Result<size_t>(size_t{0});
  if (!more) {
    packageError_.emplace(base::wrap("failed to extract package", more.error()));
    return;
  }
  if (*more != 0) {
    packageError_.emplace("failed to extract package: " + source(slot.path) + ": more data than its recorded size");
    return;
  }
  slot.written = true;
  const uint32_t mode = e.mode & 07777;
  // A file that is already exactly the package's (an upgrade that leaves
  // it alone, a reinstall) is compared, not replaced: new name, same
  // bytes, same mode, the installing user's.
  const bool compare = existing && S_ISREG(existing->st_mode) && static_cast<size_t>(existing->st_size) == got &&
                       (existing->st_mode & 07777) == mode && existing->st_uid == ::geteuid() &&
                       existing->st_gid == ::getegid() && existing->st_nlink == 1;
  std::string destName = compare ? name : std::string();
  writers_->submit(
      [this, &slot, dir, tmp, data = std::move(data), got, mode, destName]() -> base::Status {
        if (!destName.empty() && sameContents(dir->get(), destName, data.get(), got)) {
          slot.written = false;
          slot.unchanged = true;
          return {};
        }
        auto failed = [&](base::Error err) {
          (void)::unlinkat(dir->get(), tmp.c_str(), 0);
          slot.jobError = std::make_unique<base::Error>(std::move(err));
          return base::Status();  // reported in list order by the reading thread
        };
        int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
          slot.jobError = std::make_unique<base::Error>(base::sysError("open", tmpHost(slot), errno));
          return {};
        }
        base::Fd out(fd);
        if (auto st = base::writeAll(fd, std::string_view(data.get(), got), tmpHost(slot)); !st) return failed(st.error());
        // After the data: writing clears the setuid and setgid bits.
        if (::fchmod(fd, mode) != 0) return failed(base::sysError("chmod", tmpHost(slot), errno));
        if (::close(out.release()) != 0 && errno != EINTR) return failed(base::sysError("close", tmpHost(slot), errno));
        return {};
      },
      got);
}

void Transaction::writeStreaming(Slot& slot, int dirFd, const ArchiveEntry& e, unpack::EntryReader& payload) {
  const std::string tmp = tmpOf(slot);
  const std::string host = tmpHost(slot);
  auto entryFail = [&](base::Error err) { failure_.note(slot.index, base::wrap(copyContext(slot.path), err)); };
  int fd = -1;
  do {
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR && base::interrupt::pending() == 0);
  if (fd < 0) return entryFail(base::sysError("open", host, errno));
  base::Fd out(fd);
  // From here the temporary file exists and goes on every way out; a
  // failed one goes at once, so a full disk gets its space back.
  slot.written = true;
  auto drop = [&](base::Error err) {
    out.reset();
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    slot.written = false;
    entryFail(std::move(err));
  };
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kStreamBuf);
  bool endsInHole = false;
  uint64_t sinceCheck = 0;
  for (;;) {
    if (int64_t h = payload.holeAhead(); h > 0) {
      if (::lseek(fd, static_cast<off_t>(h), SEEK_CUR) < 0) return drop(base::sysError("seek", host, errno));
      payload.skipHole(h);
      endsInHole = true;
      continue;
    }
    auto k = payload.read(buf_.get(), kStreamBuf);
    if (!k) {
      packageError_.emplace(base::wrap("failed to extract package", k.error()));
      return;
    }
    if (*k == 0) break;
    endsInHole = false;
    if (auto st = base::writeAll(fd, std::string_view(buf_.get(), *k), host); !st) return drop(st.error());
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
    if (end < 0 || ::ftruncate(fd, end) != 0) return drop(base::sysError("truncate", host, errno));
  }
  // After the data: writing clears the setuid and setgid bits.
  if (::fchmod(fd, e.mode & 07777) != 0) return drop(base::sysError("chmod", host, errno));
  if (::close(out.release()) != 0 && errno != EINTR) return drop(base::sysError("close", host, errno));
}

void Transaction::settle() {
  if (!writers_) return;
  (void)writers_->wait();
  for (auto& s : listing_.slots) {
    if (!s.jobError) continue;
    s.written = false;
    failure_.note(s.index, base::wrap(copyContext(s.path), *s.jobError));
    s.jobError.reset();
  }
}

void Transaction::scan(unpack::EntryReader& payload, bool dry) {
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
    Clash clash = tree_.add(c, node);
    if (clash.kind == Clash::Kind::kDuplicate) {
      packageError_.emplace("failed to extract package: reading file in " + std::string(kind_) +
                            " archive: file already exists: " + source(c));
      return;
    }
    Slot* slot = listing_.find(c);
    if (slot == nullptr) continue;
    slot->seen = true;
    slot->type = e.type;
    if (clash.kind == Clash::Kind::kThroughLink) {
      failure_.note(slot->index, base::wrap(copyContext(c), base::Error("open " + source(c) +
                                                                        ": path runs through symbolic link " +
                                                                        source(clash.at))));
      continue;
    }
    if (clash.kind == Clash::Kind::kThroughFile) {
      failure_.note(slot->index, base::wrap(copyContext(c), base::sysError("open", source(c), ENOTDIR)));
      continue;
    }
    if (e.type == T::kDir) {
      failure_.note(slot->index, base::wrap(copyContext(c), base::sysError("read", source(c), EISDIR)));
      continue;
    }
    if (dry) continue;
    write(*slot, e, payload);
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
  recordPath_ = pkgRel + "/.pkginfo";
  s.path = recordPath_;
  s.index = static_cast<uint32_t>(info_.Files.size());
  if (tempDirs_.insert(pkgRel).second) {
    if (auto st = journal_->temps(pkgRel); !st) return st;
  }
  const std::string tmp = tmpOf(s);
  const std::string host = tmpHost(s);
  int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::sysError("open", host, errno);
  base::Fd out(fd);
  s.written = true;
  recordSlot_.emplace(std::move(s));
  if (auto st = base::writeAll(fd, packager::formatPkgInfo(info_), host); !st) return st;
  if (::fsync(fd) != 0) return base::sysError("fsync", host, errno);
  if (::close(out.release()) != 0 && errno != EINTR) return base::sysError("close", host, errno);
  return {};
}

void Transaction::rollBack() {
  if (!fs_) return;
  if (writers_) (void)writers_->wait();
  detail::DirCache dirs;
  auto drop = [&](const Slot& s) {
    if (!s.written) return;
    int d = dirs.get(*fs_, s.dirRel());
    if (d >= 0) (void)::unlinkat(d, tmpOf(s).c_str(), 0);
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

void Transaction::renameAll(std::optional<base::Error>& late) {
  // Renames into different places do not depend on each other and go on
  // several threads; two listed paths that meet at one destination (through
  // a link) are renamed in list order, as one after another would.
  std::vector<std::tuple<dev_t, ino_t, std::string_view, uint32_t>> dests;
  dests.reserve(listing_.slots.size());
  for (uint32_t k = 0; k < listing_.slots.size(); ++k) {
    const Slot& s = listing_.slots[k];
    dests.emplace_back(s.dev, s.ino, s.name(), k);
  }
  std::sort(dests.begin(), dests.end());
  bool meet = false;
  for (size_t k = 1; k < dests.size() && !meet; ++k) {
    meet = std::get<0>(dests[k]) == std::get<0>(dests[k - 1]) && std::get<1>(dests[k]) == std::get<1>(dests[k - 1]) &&
           std::get<2>(dests[k]) == std::get<2>(dests[k - 1]);
  }
  dests.clear();
  dests.shrink_to_fit();

  auto renameRange = [this](size_t from, size_t to) {
    detail::DirCache dirs;
    for (size_t k = from; k < to; ++k) {
      Slot& s = listing_.slots[k];
      if (s.unchanged) continue;
      int d = dirs.get(*fs_, s.dirRel());
      const std::string tmp = tmpOf(s);
      const std::string name(s.name());
      int err = d >= 0 ? (::renameat(d, tmp.c_str(), d, name.c_str()) == 0 ? 0 : errno) : dirs.lastErrno();
      if (err != 0)
        s.jobError = std::make_unique<base::Error>(
            base::sysError2("rename", tmpHost(s), fs_->host(joinRel(s.dirRel(), name)), err));
    }
  };
  const size_t n = listing_.slots.size();
  constexpr size_t kChunk = 2048;
  if (meet || n <= kChunk) {
    renameRange(0, n);
  } else {
    base::Workers renamers(base::workerCount(kWriters));
    for (size_t from = 0; from < n; from += kChunk) {
      size_t to = std::min(n, from + kChunk);
      renamers.submit([&renameRange, from, to]() -> base::Status {
        renameRange(from, to);
        return {};
      });
    }
    (void)renamers.wait();
  }
  for (auto& s : listing_.slots) {
    if (s.jobError && !late)
      late.emplace(base::wrap("failed to install files", base::wrap(copyContext(s.path), *s.jobError)));
    s.jobError.reset();
  }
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
      auto o = packager::readPkgInfoAt(oldDir.get(), ".pkginfo",
                                       fs_->host(std::string(detail::kDbRel) + "/" + info_.Name + "/.pkginfo"));
      if (o) old = std::move(*o);
    }
  }
  auto others = readOtherRecords(*fs_, lock_->dbFd(), info_.Name, old.has_value());
  if (!others) return fail(others.error());
  dbDirs_ = std::move(others->dirs);

  // What only the old record listed, worked out now so the old record
  // is not held while the package is read.
  std::vector<std::string> orphans;
  if (old) {
    std::unordered_set<std::string_view> keep(listing_.slots.size());
    for (const auto& s : listing_.slots) keep.insert(s.path);
    std::unordered_set<std::string> queued;
    for (const auto& f : old->Files) {
      if (f.empty() || f.find('\0') != std::string::npos || base::path::clean(f).starts_with("..")) continue;
      std::string rel = detail::entryPath(f);
      if (rel.empty() || insideDatabase(rel) || keep.count(rel) || others->files.count(rel)) continue;
      if (queued.insert(rel).second) orphans.push_back(std::move(rel));
    }
  }

  old.reset();
  others->files = {};

  txid_ = detail::newTransactionId();
  auto journal = detail::Journal::begin(lock_->dbFd(), fs_->host(detail::kDbRel), "install", txid_, info_.Name);
  if (!journal) return fail(base::wrap("failed to write the journal", journal.error()));
  journal_.emplace(std::move(*journal));

  base::Workers::Limits limits;
  limits.maxBytes = 8u << 20;
  writers_ = std::make_unique<base::Workers>(base::workerCount(kWriters), limits);
  scan(payload, /*dry=*/false);
  settle();
  cachedDir_.reset();
  if (interrupted_) return fail(base::interrupt::errorFor(base::interrupt::pending()));
  if (packageError_) return fail(*packageError_);
  noteMissing();
  if (failure_.any()) return fail(base::wrap("failed to install files", failure_.error()));
  if (record_) {
    if (auto st = writeRecord(); !st) return fail(base::wrap("failed to register package", st.error()));
  }
  if (base::interrupt::pending() != 0) return fail(base::interrupt::check().error());

  // An old path that now reaches a new file through a link (lib64 and lib,
  // say) is that file, not an orphan.
  if (!orphans.empty()) {
    std::unordered_set<std::string> places;
    places.reserve(listing_.slots.size());
    for (const auto& sl : listing_.slots) places.insert(detail::placeKey(sl.dev, sl.ino, sl.name()));
    detail::DirCache dirs;
    std::erase_if(orphans, [&](const std::string& o) {
      auto place = detail::placeOf(*fs_, dirs, o);
      return place && places.count(*place) != 0;
    });
  }

  // The point of no return: from here the transaction is finished, by this
  // run or, after a kill or a power loss, by the next one.
  for (const auto& s : listing_.slots) {
    if (s.unchanged) continue;
    if (auto st = journal_->queueRename(s.dirRel(), tmpOf(s), s.name()); !st)
      return fail(base::wrap("failed to write the journal", st.error()));
  }
  if (recordSlot_) (void)journal_->queueRename(recordSlot_->dirRel(), tmpOf(*recordSlot_), recordSlot_->name());
  for (const auto& o : orphans) (void)journal_->queueRemove(o);
  if (auto st = journal_->commit(); !st) return fail(base::wrap("failed to write the journal", st.error()));

  std::optional<base::Error> late;
  renameAll(late);
  detail::DirCache dirs;
  if (recordSlot_) {
    const std::string tmp = tmpOf(*recordSlot_);
    int d = dirs.get(*fs_, recordSlot_->dirRel());
    int err = d >= 0 ? (::renameat(d, tmp.c_str(), d, ".pkginfo") == 0 ? 0 : errno) : dirs.lastErrno();
    if (err != 0 && !late)
      late.emplace(base::wrap("failed to register package",
                              base::sysError2("rename", tmpHost(*recordSlot_), fs_->host(recordSlot_->path), err)));
  }
  std::vector<std::string_view> doomed(orphans.begin(), orphans.end());
  if (auto failed = detail::removeManyInRoot(*fs_, doomed); failed && !late)
    late.emplace(base::wrap("failed to remove old files",
                            base::wrap("failed to remove file " + orphans[failed->first], failed->second)));
  journal_->finish();
  if (late) return *late;
  // A signal that came during the renames waited for them; the run still
  // ends as a stopped one.
  if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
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

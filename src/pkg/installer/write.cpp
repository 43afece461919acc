// Writing a transaction's payload: each listed entry into a temporary file
// or link beside its destination, the folders the package carries, and the
// record beside its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fdio.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/transaction.h"
#include "pkg/packager/contract.h"
#include "pkg/unpack/holes.h"

namespace pkg::installer::detail {

namespace {

using unpack::ArchiveEntry;
using unpack::formats::ModTime;

// A signal is noticed at least this often while one large file is written.
constexpr uint64_t kCheckEvery = uint64_t{64} << 20;

// Whether name in dirFd holds exactly these bytes (links not followed).
bool sameContents(int dirFd, const std::string& name, const char* data, size_t size) {
  // The destination can change between the scan's stat and this open, so the open defends itself:
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from hanging the writer thread until
  // someone writes to it.
  base::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != size) return false;
  char buf[64 * 1024];
  size_t off = 0;
  while (off < size) {
    // Short reads are fine, as off moves by what came. Reading nothing before size is reached
    // means the file shrank after the fstat, and that counts as different.
    auto n = base::preadSome(fd.get(), buf, std::min(sizeof buf, size - off), off, name);
    if (!n || *n == 0 || std::memcmp(buf, data + off, *n) != 0) return false;
    off += *n;
  }
  char extra;
  // One byte is asked for just past the expected end. Getting it means the file grew after the
  // fstat, so equality needs a read of zero here.
  auto n = base::preadSome(fd.get(), &extra, 1, size, name);
  return n && *n == 0;
}

// The package's modification time as utimensat takes it (the access time
// left alone); false when the package gives none.
bool timesOf(const ModTime& m, struct timespec ts[2]) {
  if (!m.set) return false;
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(m.sec);
  ts[1].tv_nsec = static_cast<long>(m.nsec);
  return true;
}

bool hasTime(const struct stat& st, const ModTime& m) {
  return !m.set || (st.st_mtim.tv_sec == m.sec && st.st_mtim.tv_nsec == static_cast<long>(m.nsec));
}

const char* specialWord(ArchiveEntry::Special s) {
  switch (s) {
    case ArchiveEntry::Special::kCharDevice: return "a character device";
    case ArchiveEntry::Special::kBlockDevice: return "a block device";
    case ArchiveEntry::Special::kFifo: return "a FIFO";
    case ArchiveEntry::Special::kNone: break;
  }
  return "a special file";
}

// Runs on a writer thread: touches nothing but its own temporary file.
// Says something only when the file was not written as asked.
std::optional<Transaction::Written> writeWhole(const WholeFile& f) {
  Transaction::Written w{f.slot, nullptr, false, false, {}};
  const int dirFd = f.dir->fd.get();
  if (!f.compareWith.empty() && sameContents(dirFd, f.compareWith, f.data, f.size)) {
    w.unchanged = true;
    w.retime = f.retime;
    w.mtime = f.mtime;
    return w;
  }
  int fd = ::openat(dirFd, f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    f.modeAtOpen ? f.mode : 0600);
  if (fd < 0) {
    w.error = std::make_unique<base::Error>(base::sysError("open", f.host, errno));
    return w;
  }
  base::Fd out(fd);
  auto failed = [&](base::Error err) {
    out.reset();
    (void)::unlinkat(dirFd, f.tmp.c_str(), 0);
    w.error = std::make_unique<base::Error>(std::move(err));
    return std::optional<Transaction::Written>(std::move(w));
  };
  if (auto st = base::writeAll(fd, std::string_view(f.data, f.size), f.host); !st) return failed(st.error());
  // After the data: writing clears the setuid and setgid bits.
  if (!f.modeAtOpen && ::fchmod(fd, f.mode) != 0) return failed(base::sysError("chmod", f.host, errno));
  struct timespec ts[2];
  if (timesOf(f.mtime, ts) && ::futimens(fd, ts) != 0) return failed(base::sysError("utime", f.host, errno));
  if (auto st = base::closeWritten(out, f.host); !st) return failed(st.error());
  return std::nullopt;
}

}  // namespace

// Files up to this size are read whole and written by a writer thread;
// larger ones, and sparse ones, are written as they are read.
constexpr int64_t kPooledMax = int64_t{4} << 20;
constexpr size_t kStreamBuf = 1 << 20;
// A writer's batch: at most this many files, and the small ones' data in
// one buffer of this size.
constexpr size_t kBatchFiles = 64;
constexpr size_t kBatchBuf = size_t{256} << 10;

base::Result<const Folder*> Transaction::folderFor(std::string_view rel, std::string_view shown) {
  const Folder* f = &folders_->get(rel);
  if (f->err != 0) {
    refusedInDb_ = false;
    auto fd = fs_->makeDirs(
        rel, 0700,
        [&](std::string_view r, int parentFd) -> base::Status {
          if (dbDirs_.contains(parentFd)) {
            refusedInDb_ = true;
            return base::Error("invalid file path: " + std::string(shown));
          }
          if (auto st = journal_->made(r); !st) return st;
          made_.emplace_back(r);
          madeSet_.emplace(r);
          return {};
        },
        [&](std::string_view r, int parentFd, const std::string& name) { return setUpFolder(r, parentFd, name); });
    if (!fd) {
      if (refusedInDb_) return fd.error();
      return base::wrap("failed to create directory " + fs_->host(rel), fd.error());
    }
    f = &folders_->put(rel, std::move(*fd));
    if (f->err != 0) return base::sysError("stat", fs_->host(rel), f->err);
  }
  if (f != checked_) {
    if (dbDirs_.contains(f->dev, f->ino)) return base::Error("invalid file path: " + std::string(shown));
    checked_ = f;
    checkedFresh_ = madeSet_.count(std::string(rel)) != 0;
    const std::pair<dev_t, ino_t> id{f->dev, f->ino};
    if (checkedFresh_) {
      placing_ = reachedOtherwise_.count(id) == 0;
      if (placing_) placedIn_.insert(id);
    } else {
      placing_ = false;
      reachedOtherwise_.insert(id);
      if (placedIn_.erase(id) != 0) unplace(*f);
    }
  }
  return f;
}

base::Status Transaction::setUpFolder(std::string_view rel, int parentFd, const std::string& name) {
  base::Fd d(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valid()) return base::sysError("open", fs_->host(rel), errno);
  return setUpOpenFolder(rel, d.get());
}

base::Status Transaction::setUpOpenFolder(std::string_view rel, int fd) {
  auto it = carried_.find(std::string(rel));
  const bool carried = it != carried_.end();
  const mode_t mode = carried ? (it->second.mode & 07777) : (0755 & ~umask_);
  // Owners by number, as the package gives them; only root can set them.
  if (carried && it->second.owner && ::geteuid() == 0 && ::fchown(fd, it->second.uid, it->second.gid) != 0)
    return base::sysError("chown", fs_->host(rel), errno);
  if (::geteuid() != 0 && (mode & 0300) != 0300) {
    // The files still to come need a way in: the mode is set after the renames.
    if (::fchmod(fd, mode | 0700) != 0) return base::sysError("chmod", fs_->host(rel), errno);
    base::Fd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) return base::sysError("open", fs_->host(rel), errno);
    tighten_.emplace_back(std::move(kept), mode);
    return {};
  }
  if (::fchmod(fd, mode) != 0) return base::sysError("chmod", fs_->host(rel), errno);
  return {};
}

base::Result<const Folder*> Transaction::makeFolderIn(const Folder& parent, const std::string& rel,
                                                      const std::string& name) {
  // The parent is held and was just seen to lack it: made by name there,
  // with no lookup by path, and held by the descriptor that set it up.
  if (!parent.fd.valid()) return folderFor(rel, rel);
  const std::string host = fs_->host(rel);
  auto failed = [&](base::Error e) { return base::wrap("failed to create directory " + host, e); };
  if (auto st = journal_->made(rel); !st) return failed(st.error());
  made_.emplace_back(rel);
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0) {
    const int err = errno;
    made_.pop_back();
    // Made meanwhile by someone else: it is not this transaction's.
    if (err == EEXIST) return folderFor(rel, rel);
    return failed(base::sysError("mkdir", host, err));
  }
  madeSet_.emplace(rel);
  base::Fd d(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valid()) return failed(base::sysError("open", host, errno));
  if (auto st = setUpOpenFolder(rel, d.get()); !st) return failed(st.error());
  const Folder* f = &folders_->putMadeIn(parent, rel, std::move(d));
  if (f->err != 0) return base::sysError("stat", host, f->err);
  return f;
}

void Transaction::refuseFolder(const std::string& rel) {
  // After every listed entry in the order of failures.
  failure_.note(info_.Files.size(), base::Error("invalid file path: " + rel));
}

void Transaction::carryFolder(const std::string& rel, const ArchiveEntry& e, bool dry) {
  // An empty folder in the database would count as an installed package.
  if (packager::insideDatabase(rel)) return refuseFolder(rel);
  if (dry) return;
  carried_.insert_or_assign(rel, e);
  auto parent = folderFor(dirPart(rel), rel);
  if (!parent) return failure_.note(info_.Files.size(), parent.error());
  const std::string name(lastPart(rel));
  struct stat st;
  if (::fstatat((*parent)->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failure_.note(info_.Files.size(), base::sysError("stat", fs_->host(rel), errno));
    if (auto made = makeFolderIn(**parent, rel, name); !made) failure_.note(info_.Files.size(), made.error());
    return;
  }
  // The package says folder: a file there is not one, nor a link that
  // leads to none. A link to a folder (bin to usr/bin) is that folder.
  if (S_ISLNK(st.st_mode)) {
    base::Fd to(fs_->openRaw(rel, O_PATH | O_DIRECTORY));
    if (!to.valid() || dbDirs_.contains(to.get())) return refuseFolder(rel);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return refuseFolder(rel);
  // Made earlier by this transaction for a file below it: now it gets its
  // own mode. A folder that was there before is left as it is.
  if (madeSet_.count(rel) != 0) {
    if (auto st2 = setUpFolder(rel, (*parent)->fd.get(), name); !st2) failure_.note(info_.Files.size(), st2.error());
  }
}

base::Status Transaction::noteTemps(const Slot& slot) {
  if (!tempsNoted_.insert(slot.folder).second) return {};
  // By its own path when it was reached through a link: the next run
  // finds it there even when the renames change that link.
  return journal_->temps(folders_->plainPath(*slot.folder));
}

void Transaction::unplace(const Folder& f) {
  settle();  // every file placed there so far is whole
  for (Slot& s : listing_.slots) {
    if (!s.placed || s.folder->dev != f.dev || s.folder->ino != f.ino) continue;
    if (s.written) {
      if (auto st = noteTemps(s); !st) {
        failEntry(s, st.error());
        continue;
      }
      const int d = s.folder->fd.get();
      const std::string name(s.name());
      if (::renameat(d, name.c_str(), d, tmpOf(s).c_str()) != 0) {
        failEntry(s, base::sysError2("rename", fs_->host(s.path), tmpHost(s), errno));
        continue;
      }
    }
    s.placed = false;
  }
}

bool Transaction::linkCanBePlaced(const ArchiveEntry& e) {
  const Slot* src = listing_.find(entryPath(e.linkName));
  return src != nullptr && src->type != ArchiveEntry::Type::kSymlink;
}

void Transaction::copyFile(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload) {
  auto existing = destinationOf(slot);
  if (!existing) return failure_.note(slot.index, existing.error());
  // In a folder made here and reached by no other path nothing stands at
  // the destination for a rename to replace: the file goes there at once.
  // A link waits for the renames, so no lookup meanwhile goes through it.
  using T = ArchiveEntry::Type;
  slot.placed = placing_ && e.type != T::kSymlink && (e.type != T::kHardLink || linkCanBePlaced(e));
  if (slot.placed) {
    if (auto st = journal_->placed(folders_->plainPath(*slot.folder), slot.name()); !st)
      return failEntry(slot, st.error());
  } else if (auto st = noteTemps(slot); !st) {
    return failEntry(slot, st.error());
  }
  if (e.type == ArchiveEntry::Type::kSymlink) return writeSymlink(slot, e, *existing);
  if (e.type == ArchiveEntry::Type::kHardLink) return writeHardLink(slot, e);
  if (e.size < 0 || e.size > kPooledMax || payload.holeAhead() > 0) return writeStreaming(slot, e, payload);
  writePooled(slot, e, payload, *existing);
}

base::Result<std::optional<struct stat>> Transaction::destinationOf(Slot& slot) {
  auto folder = folderFor(slot.dirRel(), slot.path);
  if (!folder) return folder.error();
  slot.folder = *folder;
  using Existing = std::optional<struct stat>;
  if (checkedFresh_) return Existing();
  // Whatever stands at the last element is replaced as it is, a link too:
  // the package says what that path is. Only a folder cannot be.
  const std::string name(slot.name());
  struct stat st;
  if (::fstatat(slot.folder->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Existing();
    return base::wrap(copyContext(slot.path), base::sysError("open", fs_->host(slot.path), errno));
  }
  if (S_ISDIR(st.st_mode))
    return base::wrap(copyContext(slot.path), base::sysError2("rename", tmpHost(slot), fs_->host(slot.path), EISDIR));
  return Existing(st);
}

void Transaction::writeSymlink(Slot& slot, const ArchiveEntry& e, const std::optional<struct stat>& x) {
  linkTargets_[&slot] = e.linkName;
  const std::string name(slot.name());
  const int dirFd = slot.folder->fd.get();
  if (x && S_ISLNK(x->st_mode) && static_cast<size_t>(x->st_size) == e.linkName.size()) {
    std::string now(e.linkName.size() + 1, '\0');
    ssize_t n = ::readlinkat(dirFd, name.c_str(), now.data(), now.size());
    if (n >= 0 && static_cast<size_t>(n) == e.linkName.size() && now.compare(0, e.linkName.size(), e.linkName) == 0) {
      slot.unchanged = true;
      if (!hasTime(*x, e.mtime)) retimes_.emplace_back(&slot, e.mtime);
      return;
    }
  }
  const std::string tmp = tmpOf(slot);
  if (::symlinkat(e.linkName.c_str(), dirFd, tmp.c_str()) != 0)
    return failEntry(slot, base::sysError2("symlink", e.linkName, tmpHost(slot), errno));
  slot.written = true;
  struct timespec ts[2];
  if (timesOf(e.mtime, ts) && ::utimensat(dirFd, tmp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return failEntry(slot, base::sysError("utime", tmpHost(slot), errno));
}

void Transaction::writeHardLink(Slot& slot, const ArchiveEntry& e) {
  const std::string tmp = outName(slot);
  const int dirFd = slot.folder->fd.get();
  if (slot.placed) {
    if (auto st = journal_->writePlaced(); !st) return failEntry(slot, st.error());
  }
  // The earlier entry it names, already written beside its own destination.
  Slot* src = listing_.find(entryPath(e.linkName));
  if (src != nullptr) settle();  // its writer may still be at work
  auto target = src != nullptr ? linkTargets_.find(src) : linkTargets_.end();
  if (src != nullptr && src->unchanged) {
    // The earlier entry's destination is already right: link to it.
    const std::string srcName(src->name());
    if (::linkat(src->folder->fd.get(), srcName.c_str(), dirFd, tmp.c_str(), 0) != 0)
      return failEntry(slot, base::sysError2("link", fs_->host(src->path), outHost(slot), errno));
    if (target != linkTargets_.end()) linkTargets_[&slot] = target->second;
    slot.written = true;
    return;
  }
  // A link to itself or to a later entry has no data written yet to share.
  if (src == nullptr || !src->written)
    return failEntry(slot, base::Error("open " + source(slot.path) + ": hard link to " + e.linkName +
                                       ", which the package does not list"));
  if (src->type == ArchiveEntry::Type::kSymlink && target != linkTargets_.end()) {
    const std::string linkTarget = target->second;
    if (::symlinkat(linkTarget.c_str(), dirFd, tmp.c_str()) != 0)
      return failEntry(slot, base::sysError2("symlink", linkTarget, outHost(slot), errno));
    linkTargets_[&slot] = linkTarget;
  } else if (::linkat(src->folder->fd.get(), outName(*src).c_str(), dirFd, tmp.c_str(), 0) != 0) {
    return failEntry(slot, base::sysError2("link", outHost(*src), outHost(slot), errno));
  }
  slot.written = true;
}

void Transaction::writePooled(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload,
                              const std::optional<struct stat>& x) {
  // Read whole here, written by a writer thread.
  const size_t size = static_cast<size_t>(e.size);
  if (!pooled_.empty() && pooled_.back().dir != slot.folder) flushPooled();
  std::unique_ptr<char[]> own;
  char* data;
  if (size > kBatchBuf) {
    own = std::make_unique_for_overwrite<char[]>(size);
    data = own.get();
  } else {
    if (batchBuf_ && batchUsed_ + size > kBatchBuf) flushPooled();
    if (!batchBuf_) takeBatchBuf();
    data = batchBuf_.get() + batchUsed_;
  }
  size_t got = 0;
  while (got < size) {
    auto k = payload.read(data + got, size - got);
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
  const bool compare = x && S_ISREG(x->st_mode) && static_cast<size_t>(x->st_size) == got &&
                       (x->st_mode & 07777) == mode && x->st_uid == ::geteuid() && x->st_gid == ::getegid() &&
                       x->st_nlink == 1;
  if (own) {
    pooledBytes_ += got;
  } else {
    batchUsed_ += got;
  }
  pooled_.push_back({&slot, slot.folder, outName(slot), outHost(slot), data, std::move(own), got, mode,
                     modeAtOpen(mode), compare ? std::string(slot.name()) : std::string(), e.mtime,
                     compare && !hasTime(*x, e.mtime)});
  if (pooled_.size() >= kBatchFiles || pooledBytes_ >= kBatchBuf) flushPooled();
}

void Transaction::takeBatchBuf() {
  if (spareBufs_.empty()) spareBufs_ = returnedBufs_.take();
  if (spareBufs_.empty()) {
    batchBuf_ = std::make_unique_for_overwrite<char[]>(kBatchBuf);
  } else {
    batchBuf_ = std::move(spareBufs_.back());
    spareBufs_.pop_back();
  }
  batchUsed_ = 0;
}

void Transaction::flushPooled() {
  if (pooled_.empty()) return;
  // The placements among them are on record before any is made.
  if (auto st = journal_->writePlaced(); !st) {
    for (const WholeFile& f : pooled_) {
      f.slot->written = false;
      failEntry(*f.slot, st.error());
    }
    pooled_.clear();
    pooledBytes_ = 0;
    batchUsed_ = 0;
    return;
  }
  const size_t bytes = pooledBytes_ + (batchBuf_ ? kBatchBuf : 0);
  writers_->submit(
      [this, files = std::move(pooled_), buf = std::move(batchBuf_)]() mutable -> base::Status {
        // Failures come back with the results, to be reported in list order.
        for (const WholeFile& f : files)
          if (auto w = writeWhole(f)) written_.give(std::move(*w));
        if (buf) returnedBufs_.give(std::move(buf));
        return {};
      },
      bytes);
  pooled_.clear();
  pooledBytes_ = 0;
  batchUsed_ = 0;
  // What came back so far is taken now and then, so it never piles up.
  if (++sinceAbsorbed_ >= 64) absorb();
}

void Transaction::writeStreaming(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload) {
  const int dirFd = slot.folder->fd.get();
  const std::string tmp = outName(slot);
  const std::string host = outHost(slot);
  if (slot.placed) {
    if (auto st = journal_->writePlaced(); !st) return failEntry(slot, st.error());
  }
  const uint32_t mode = e.mode & 07777;
  const bool atOpen = modeAtOpen(mode);
  int fd = base::openAt(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, atOpen ? mode : 0600,
                        /*stopOnSignal=*/true);
  if (fd < 0) return failEntry(slot, base::sysError("open", host, errno));
  base::Fd out(fd);
  // From here the temporary file exists and goes on every way out; a
  // failed one goes at once, so a full disk gets its space back.
  slot.written = true;
  auto drop = [&](base::Error err) {
    out.reset();
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    slot.written = false;
    failEntry(slot, std::move(err));
  };
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kStreamBuf);
  uint64_t sinceCheck = 0;
  auto stop = [&](size_t written) {
    sinceCheck += written;
    if (sinceCheck < kCheckEvery) return false;
    sinceCheck = 0;
    return base::interrupt::pending() != 0;
  };
  unpack::HoleWrite how;
  if (auto st = unpack::writeWithHoles(fd, host, payload, &payload, buf_.get(), kStreamBuf, &how, stop); !st) {
    if (!how.dataFailed) return drop(st.error());
    packageError_.emplace(base::wrap("failed to extract package", st.error()));
    return;
  }
  if (how.stopped) {
    interrupted_ = true;
    return;
  }
  // After the data: writing clears the setuid and setgid bits.
  if (!atOpen && ::fchmod(fd, mode) != 0) return drop(base::sysError("chmod", host, errno));
  struct timespec ts[2];
  if (timesOf(e.mtime, ts) && ::futimens(fd, ts) != 0) return drop(base::sysError("utime", host, errno));
  if (auto st = base::closeWritten(out, host); !st) return drop(st.error());
}

void Transaction::settle() {
  if (!writers_) return;
  flushPooled();
  (void)writers_->wait();
  absorb();
}

void Transaction::absorb() {
  sinceAbsorbed_ = 0;
  for (auto& w : written_.take()) {
    Slot& s = *w.slot;
    if (w.error) {
      s.written = false;
      failure_.note(s.index, base::wrap(copyContext(s.path), *w.error));
    } else if (w.unchanged) {
      s.written = false;
      s.unchanged = true;
      if (w.retime) retimes_.emplace_back(&s, w.mtime);
    }
  }
}

void Transaction::scan(unpack::EntryReader& payload, bool dry) {
  using Clash = PackageTree::Clash;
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
    const std::string c = entryPath(e.name);
    if (c.empty()) continue;
    using T = ArchiveEntry::Type;
    auto node = e.type == T::kDir       ? PackageTree::Node::kDir
                : e.type == T::kSymlink ? PackageTree::Node::kLink
                                        : PackageTree::Node::kFile;
    Clash clash = tree_.add(c, node);
    if (clash.kind == Clash::Kind::kDuplicate) {
      packageError_.emplace("failed to extract package: reading file in " + std::string(kind_) +
                            " archive: file already exists: " + source(c));
      return;
    }
    if (e.type == T::kDir && clash.kind == Clash::Kind::kNone) carryFolder(c, e, dry);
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
    if (e.special != ArchiveEntry::Special::kNone) {
      failure_.note(slot->index, base::wrap(copyContext(c), base::Error(source(c) + ": " + specialWord(e.special) +
                                                                        " cannot be installed")));
      continue;
    }
    if (dry) continue;
    copyFile(*slot, e, payload);
    if (packageError_ || interrupted_) return;
  }
}

void Transaction::noteMissing() {
  using Clash = PackageTree::Clash;
  for (const auto& s : listing_.slots) {
    if (s.seen) continue;
    base::Error why = base::sysError("open", source(s.path), ENOENT);
    auto n = tree_.find(s.path);
    Clash clash = tree_.through(s.path);
    if (n && *n == PackageTree::Node::kDir) {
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

base::Status Transaction::registerPackage() {
  const std::string pkgRel = std::string(kDbRel) + "/" + info_.Name;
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
  s.folder = &folders_->put(pkgRel, std::move(*dir));
  if (s.folder->err != 0) return base::sysError("stat", fs_->host(pkgRel), s.folder->err);
  if (auto st = noteTemps(s); !st) return st;
  const std::string tmp = tmpOf(s);
  const std::string host = tmpHost(s);
  int fd = ::openat(s.folder->fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::sysError("open", host, errno);
  base::Fd out(fd);
  s.written = true;
  recordSlot_.emplace(std::move(s));
  if (auto st = base::writeAll(fd, packager::formatPkgInfo(info_), host); !st) return st;
  if (::fsync(fd) != 0) return base::sysError("fsync", host, errno);
  if (auto st = base::closeWritten(out, host); !st) return st;
  return {};
}

}  // namespace pkg::installer::detail

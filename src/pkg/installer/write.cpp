// Writing a transaction's payload: each listed entry into a temporary file
// or link beside its destination, and the record beside its own.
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
#include "pkg/unpack/holes.h"

namespace pkg::installer::detail {

namespace {

using unpack::ArchiveEntry;

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;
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

}  // namespace

// Files up to this size are read whole and written by a writer thread;
// larger ones, and sparse ones, are written as they are read.
constexpr int64_t kPooledMax = int64_t{4} << 20;
constexpr size_t kStreamBuf = 1 << 20;

// Opens the slot's parent folder, making what is missing, and remembers the last one, so a run of
// entries in one folder costs one lookup. Callers also rely on cachedStat_ and cachedFresh_
// describing the folder returned.
base::Result<SharedDir> Transaction::parentOf(const Slot& slot) {
  const std::string_view parent = dirPart(slot.path);
  if (cachedDir_ && parent == cachedRel_) return cachedDir_;
  // Emptied before the attempt: cachedStat_ is overwritten before cachedRel_ is, and a failure in
  // between must not leave a cache whose parts disagree.
  cachedDir_.reset();
  refusedInDb_ = false;
  auto fd = fs_->makeDirs(parent, 0755, [&](std::string_view rel, int parentFd) -> base::Status {
    // The test is on the opened folder, not on the path's text, so a path that gets into the
    // database through a link is caught as well. The flag lets the refusal be told from a real
    // failure to make a folder, which gets a different message.
    if (dbDirs_.contains(parentFd)) {
      refusedInDb_ = true;
      return base::Error("invalid file path: " + std::string(slot.path));
    }
    // The journal learns of the folder first, for a run that gets killed. made_ keeps the order of
    // making, which rollBack walks backwards so that inner folders go before outer ones; madeSet_
    // only answers lookups.
    if (auto st = journal_->made(rel); !st) return st;
    made_.emplace_back(rel);
    madeSet_.emplace(rel);
    return {};
  });
  if (!fd) {
    if (refusedInDb_) return fd.error();
    return base::wrap("failed to create directory " + fs_->host(parent), fd.error());
  }
  // The callback above deals with folders being made; a parent that already existed has to be
  // checked here.
  if (dbDirs_.contains(fd->get())) return base::Error("invalid file path: " + std::string(slot.path));
  if (::fstat(fd->get(), &cachedStat_) != 0) return base::sysError("stat", fs_->host(parent), errno);
  cachedRel_ = parent;
  // Shared, because queued writer jobs hold their own reference: the cache can move on to another
  // folder while a job still needs this descriptor.
  cachedDir_ = std::make_shared<const base::Fd>(std::move(*fd));
  cachedFresh_ = madeSet_.count(cachedRel_) != 0;
  return cachedDir_;
}

// Finds where the entry really lands, then picks a way to write it. Nothing is returned: trouble
// with one entry is noted against its list index and the scan goes on, while packageError_ or
// interrupted_ makes scan stop.
void Transaction::write(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload) {
  auto place = destinationOf(slot, e);
  if (!place) return failure_.note(slot.index, place.error());
  // The folder is journaled before the first temporary file is made in it, since recovery after a
  // kill looks for leftovers only in folders listed this way. The set keeps it to one record per
  // folder.
  if (tempDirs_.insert(place->dirRel).second) {
    if (auto st = journal_->temps(place->dirRel); !st) return failEntry(slot, st.error());
  }
  if (e.type == ArchiveEntry::Type::kSymlink) return writeSymlink(slot, e, *place);
  if (e.type == ArchiveEntry::Type::kHardLink) return writeHardLink(slot, e, *place);
  // A negative size cannot size a buffer, so it streams too. The limit itself is still pooled:
  // 4194304 bytes go to a writer, 4194305 are streamed.
  if (e.size < 0 || e.size > kPooledMax || payload.holeAhead() > 0)
    return writeStreaming(slot, place->dir->get(), e, payload);
  writePooled(slot, e, payload, *place);
}

base::Result<Transaction::Place> Transaction::destinationOf(Slot& slot, const ArchiveEntry& e) {
  auto parent = parentOf(slot);
  if (!parent) return parent.error();
  Place p{*parent, std::string(dirPart(slot.path)), std::string(lastPart(slot.path)), std::nullopt};
  struct stat dirStat = cachedStat_;
  const std::string tmp = tmpOf(slot);
  auto entryError = [&](base::Error err) { return base::wrap(copyContext(slot.path), err); };

  // What stands at the destination: a folder cannot be replaced; a link is
  // followed, for a file, as the system under the root would follow it.
  const bool follows = e.type != ArchiveEntry::Type::kSymlink;
  bool moved = false;
  // In a folder this run has made there is nothing older to find, so the lookup is skipped and
  // p.existing stays empty.
  for (int hop = 0; !cachedFresh_ || moved; ++hop) {
    // At hop N, N links have been followed. A chain of 40 links finds its file at hop 40 and
    // passes; with 41, the last link is followed at hop 40 and hop 41 ends in ELOOP.
    if (hop > kMaxLinkHops) return entryError(base::sysError("open", fs_->host(slot.path), ELOOP));
    struct stat st;
    if (::fstatat(p.dir->get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Also the end for a dangling link: p then names the missing target, and the file is created
      // there, not over the link.
      if (errno == ENOENT) break;
      return entryError(base::sysError("open", fs_->host(joinRel(p.dirRel, p.name)), errno));
    }
    // Found here, this fails the transaction while it can still be rolled back; left to the
    // rename, it would show up only after the commit.
    if (S_ISDIR(st.st_mode))
      return entryError(base::sysError2("rename", fs_->host(joinRel(p.dirRel, tmp)),
                                        fs_->host(joinRel(p.dirRel, p.name)), EISDIR));
    if (!S_ISLNK(st.st_mode) || !follows) {
      p.existing = st;
      break;
    }
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(p.dir->get(), p.name.c_str(), target.data(), target.size());
    if (n < 0) return entryError(base::sysError("readlink", fs_->host(joinRel(p.dirRel, p.name)), errno));
    target.resize(std::min(static_cast<size_t>(n), target.size()));
    if (target.empty()) return entryError(base::sysError("open", fs_->host(joinRel(p.dirRel, p.name)), ENOENT));
    // A relative target counts from the folder holding the link: lib/a pointing to b/c gives
    // lib/b/c, so dirRel becomes lib/b and name becomes c.
    std::string next = base::path::isAbs(target) ? target : joinRel(p.dirRel, target);
    p.dirRel = std::string(dirPart(next));
    p.name = std::string(lastPart(next));
    // Such a target can only mean a folder, which a file cannot replace.
    if (p.name.empty() || p.name == "." || p.name == "..")
      return entryError(base::sysError("open", fs_->host(next), EISDIR));
    int fd = fs_->openRaw(p.dirRel, O_PATH | O_DIRECTORY);
    if (fd < 0) return entryError(base::sysError("open", fs_->host(joinRel(p.dirRel, tmp)), errno));
    // Only this Place gets the new folder. cachedDir_ still stands for the listed parent, which
    // the next entry may share.
    p.dir = std::make_shared<const base::Fd>(fd);
    moved = true;
    // Checked at each hop, since a link can lead into the database from a harmless-looking path.
    if (dbDirs_.contains(fd)) return base::Error("invalid file path: " + std::string(slot.path));
    if (::fstat(fd, &dirStat) != 0) return entryError(base::sysError("stat", fs_->host(p.dirRel), errno));
  }
  // The rename, the journal and the rollback run later and must work in the folder the links led
  // to, where the temporary file is.
  if (moved) slot.moved = std::make_unique<Slot::Moved>(Slot::Moved{p.dirRel, p.name});
  // With the name, these identify the destination whatever path led to it. renameAll uses them to
  // spot two entries meeting at one place, and keepReachedOrphans to spare an old path that
  // reaches a new file.
  slot.dev = dirStat.st_dev;
  slot.ino = dirStat.st_ino;
  return p;
}

void Transaction::writeSymlink(Slot& slot, const ArchiveEntry& e, const Place& p) {
  slot.linkTarget = e.linkName;
  const auto& x = p.existing;
  if (x && S_ISLNK(x->st_mode) && static_cast<size_t>(x->st_size) == e.linkName.size()) {
    // One byte longer than the wanted target, so a link that has since grown cannot pass for
    // equal: with 3 bytes wanted and 5 present, readlinkat returns 4.
    std::string now(e.linkName.size() + 1, '\0');
    ssize_t n = ::readlinkat(p.dir->get(), p.name.c_str(), now.data(), now.size());
    if (n >= 0 && static_cast<size_t>(n) == e.linkName.size() && now.compare(0, e.linkName.size(), e.linkName) == 0) {
      // No temporary link is made, and both the journal and renameAll pass over the slot.
      slot.unchanged = true;
      return;
    }
  }
  if (::symlinkat(e.linkName.c_str(), p.dir->get(), tmpOf(slot).c_str()) != 0)
    return failEntry(slot, base::sysError2("symlink", e.linkName, tmpHost(slot), errno));
  slot.written = true;
}

void Transaction::writeHardLink(Slot& slot, const ArchiveEntry& e, const Place& p) {
  const std::string tmp = tmpOf(slot);
  // The earlier entry it names, already written beside its own destination.
  Slot* src = listing_.find(entryPath(e.linkName));
  // Waiting also makes the source's written and unchanged flags final, as its job may change them;
  // the tests below depend on that.
  if (src != nullptr) settle();  // its writer may still be at work
  if (src != nullptr && src->unchanged) {
    // The earlier entry's destination is already right: link to it.
    base::Fd srcDir(fs_->openRaw(src->dirRel(), O_PATH | O_DIRECTORY));
    const std::string srcName(src->name());
    // With flags 0, linkat links a symbolic link itself, not the file it points to.
    if (!srcDir.valid() || ::linkat(srcDir.get(), srcName.c_str(), p.dir->get(), tmp.c_str(), 0) != 0)
      return failEntry(slot,
                       base::sysError2("link", fs_->host(joinRel(src->dirRel(), srcName)), tmpHost(slot), errno));
    slot.linkTarget = src->linkTarget;
    slot.written = true;
    return;
  }
  // A link to itself or to a later entry has no data written yet to share.
  if (src == nullptr || !src->written)
    return failEntry(slot, base::Error("open " + source(slot.path) + ": hard link to " + e.linkName +
                                       ", which the package does not list"));
  if (src->type == ArchiveEntry::Type::kSymlink) {
    if (::symlinkat(src->linkTarget.c_str(), p.dir->get(), tmp.c_str()) != 0)
      return failEntry(slot, base::sysError2("symlink", src->linkTarget, tmpHost(slot), errno));
    slot.linkTarget = src->linkTarget;
  } else {
    base::Fd srcDir(fs_->openRaw(src->dirRel(), O_PATH | O_DIRECTORY));
    if (!srcDir.valid() || ::linkat(srcDir.get(), tmpOf(*src).c_str(), p.dir->get(), tmp.c_str(), 0) != 0)
      return failEntry(slot, base::sysError2("link", tmpHost(*src), tmpHost(slot), errno));
  }
  slot.written = true;
}

// Reading errors belong to the package and end the scan at once. Writing errors happen later on
// another thread, so they are parked in slot.jobError until settle() collects them.
void Transaction::writePooled(Slot& slot, const ArchiveEntry& e, unpack::EntryReader& payload, const Place& p) {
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
    // The entry ended early. From here on got, not size, is the length that counts.
    if (*k == 0) break;
    got += *k;
  }
  // Read to the end of the entry: that is where a zip entry's checksum is
  // checked.
  char probe;
  // After an early end the reader has already reported the end of the entry, so the extra read is
  // made only when all size bytes came.
  auto more = got == size ? payload.read(&probe, 1) : base::Result<size_t>(size_t{0});
  if (!more) {
    packageError_.emplace(base::wrap("failed to extract package", more.error()));
    return;
  }
  if (*more != 0) {
    packageError_.emplace("failed to extract package: " + source(slot.path) + ": more data than its recorded size");
    return;
  }
  // Set before the job is submitted, as the job may clear it again and the two threads must not
  // write it at the same time.
  slot.written = true;
  const uint32_t mode = e.mode & 07777;
  // A file that is already exactly the package's (an upgrade that leaves
  // it alone, a reinstall) is compared, not replaced: new name, same
  // bytes, same mode, the installing user's.
  const auto& x = p.existing;
  // Only the cheap checks run here; the bytes are compared on the writer thread. A file with
  // further hard links is always written anew. An empty destName tells the job not to compare.
  const bool compare = x && S_ISREG(x->st_mode) && static_cast<size_t>(x->st_size) == got &&
                       (x->st_mode & 07777) == mode && x->st_uid == ::geteuid() && x->st_gid == ::getegid() &&
                       x->st_nlink == 1;
  std::string destName = compare ? p.name : std::string();
  // The job holds the slot by reference, so listing_.slots must not be resized while writers run.
  // Passing got tells the pool how many bytes the job keeps in memory, for the 8 MiB limit set in
  // writePayload.
  writers_->submit(
      [this, &slot, dir = p.dir, tmp = tmpOf(slot), data = std::move(data), got, mode, destName]() -> base::Status {
        if (!destName.empty() && sameContents(dir->get(), destName, data.get(), got)) {
          // No temporary file was made, so rollBack must not look for one.
          slot.written = false;
          slot.unchanged = true;
          return {};
        }
        auto failed = [&](base::Error err) {
          (void)::unlinkat(dir->get(), tmp.c_str(), 0);
          slot.jobError = std::make_unique<base::Error>(std::move(err));
          return base::Status();  // reported in list order by the reading thread
        };
        // Mode 0600 keeps a half-written file private; the real mode is set once the data is
        // complete, and fchmod is not narrowed by the umask.
        int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // This does not go through failed(): an exclusive open that fails has created nothing, and
        // a file already under that name is not this job's to unlink.
        if (fd < 0) {
          slot.jobError = std::make_unique<base::Error>(base::sysError("open", tmpHost(slot), errno));
          return {};
        }
        base::Fd out(fd);
        if (auto st = base::writeAll(fd, std::string_view(data.get(), got), tmpHost(slot)); !st) return failed(st.error());
        // After the data: writing clears the setuid and setgid bits.
        if (::fchmod(fd, mode) != 0) return failed(base::sysError("chmod", tmpHost(slot), errno));
        if (auto st = base::closeWritten(out, tmpHost(slot)); !st) return failed(st.error());
        return {};
      },
      got);
}

// Runs on the reading thread, because the payload arrives in order, and holds one buffer however
// large the file is.
void Transaction::writeStreaming(Slot& slot, int dirFd, const ArchiveEntry& e, unpack::EntryReader& payload) {
  const std::string tmp = tmpOf(slot);
  const std::string host = tmpHost(slot);
  int fd = base::openAt(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, /*stopOnSignal=*/true);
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
    // dataFailed tells a payload that could not be read from a file that could not be written. The
    // first ends the scan; the second fails this entry alone.
    if (!how.dataFailed) return drop(st.error());
    packageError_.emplace(base::wrap("failed to extract package", st.error()));
    return;
  }
  // written stays true, so the rollBack that follows the interruption removes the partial file.
  if (how.stopped) {
    interrupted_ = true;
    return;
  }
  // After the data: writing clears the setuid and setgid bits.
  if (::fchmod(fd, e.mode & 07777) != 0) return drop(base::sysError("chmod", host, errno));
  if (auto st = base::closeWritten(out, host); !st) return drop(st.error());
}

// Waits for the writers and turns their parked errors into noted failures. After the wait no job
// touches a slot, so the loop needs no lock.
void Transaction::settle() {
  if (!writers_) return;
  (void)writers_->wait();
  for (auto& s : listing_.slots) {
    if (!s.jobError) continue;
    // The failed job has left no temporary file behind, so there is none to link to or remove.
    // Clearing jobError below keeps a second settle() from noting the failure twice.
    s.written = false;
    failure_.note(s.index, base::wrap(copyContext(s.path), *s.jobError));
    s.jobError.reset();
  }
}

// Walks the archive once. A dry scan makes the same checks on names and kinds but must stop short
// of write(), because refusePackage runs it before the root, the journal and the writers exist.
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
    // Entries that are not listed are added too: one of them may be the link or file that a listed
    // path runs through, or a duplicate.
    Clash clash = tree_.add(c, node);
    if (clash.kind == Clash::Kind::kDuplicate) {
      packageError_.emplace("failed to extract package: reading file in " + std::string(kind_) +
                            " archive: file already exists: " + source(c));
      return;
    }
    Slot* slot = listing_.find(c);
    if (slot == nullptr) continue;
    // Set before the checks below, so that noteMissing does not report an entry that was present
    // but refused.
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
    // A failed entry does not stop the loop, as a later one may stand earlier in the list, and
    // that failure is the one to report.
    if (packageError_ || interrupted_) return;
  }
}

// Needs a finished scan, since it asks the whole tree why a listed path never turned up. The clash
// messages match those of scan, so the order of entries in the archive does not change the
// wording.
void Transaction::noteMissing() {
  using Clash = PackageTree::Clash;
  for (const auto& s : listing_.slots) {
    if (s.seen) continue;
    base::Error why = base::sysError("open", source(s.path), ENOENT);
    const PackageTree::Node* n = tree_.find(s.path);
    Clash clash = tree_.through(s.path);
    if (n != nullptr && *n == PackageTree::Node::kDir) {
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

// Called only once the payload has been written without failure. The record stays under its
// temporary name until putInPlace.
base::Status Transaction::writeRecord() {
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
  // One past the last file's index, so it clashes with none: with 10 files numbered 0 to 9, the
  // record takes 10.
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
  // Handed over before any data is written, so that rollBack finds the temporary file if a step
  // below fails.
  recordSlot_.emplace(std::move(s));
  if (auto st = base::writeAll(fd, packager::formatPkgInfo(info_), host); !st) return st;
  // The record's bytes must be on disk before the journal commits; otherwise recovery after a
  // power loss could rename an empty record into place.
  if (::fsync(fd) != 0) return base::sysError("fsync", host, errno);
  if (auto st = base::closeWritten(out, host); !st) return st;
  return {};
}

}  // namespace pkg::installer::detail

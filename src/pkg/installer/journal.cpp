#include "pkg/installer/detail/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/names.h"
#include "pkg/installer/detail/removal.h"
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

}  // namespace pkg::installer::detail

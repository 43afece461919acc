#include "pkg/installer/detail/journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/format.h"
#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/removal.h"
#include "pkg/packager/contract.h"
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

// A sequence of records: a tag byte, then the tag's fields, each followed
// by a NUL byte (no path, name or id holds one), then a line feed.
//   B op txid name   the transaction ("install" or "remove")
//   D rel            a folder it makes
//   T rel            a folder that may hold its temporary files
//   F dir name       a file or link it put at dir/name, in a folder it made
//   R dir tmp name   after commit: rename dir/tmp to dir/name
//   O rel            after commit: remove rel
//   U name           after commit: remove the database folder of name
//   C                committed
// Every tag has a fixed number of fields, so a record is read by counting
// NUL bytes and a field's bytes never end it early; the line feed after
// the last field is checked. Without C nothing irreversible has happened,
// and undoing is removing the temporary files, the files put in place and
// the folders made.

namespace {

std::string largerText() {
  return "larger than the " + std::to_string(kMaxJournalSize >> 20) + " MiB a journal may have";
}

int fieldCount(char tag) {
  switch (tag) {
    case 'B': return 3;
    case 'R': return 3;
    case 'F': return 2;
    case 'D':
    case 'T':
    case 'O':
    case 'U': return 1;
    case 'C': return 0;
    default: return -1;
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A temporary name of transaction txid: ".pkg-", the id, then a number.
bool ownTemporary(std::string_view tmp, std::string_view txid) {
  const std::string prefix = ".pkg-" + std::string(txid);
  if (!tmp.starts_with(prefix)) return false;
  std::string_view n = tmp.substr(prefix.size());
  return allDigits(n) && n.size() <= 10 && (n.size() == 1 || n[0] != '0');
}

bool oneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A path inside the root as the installer spells it: cleaned, relative,
// not climbing; "" is the root itself, which only some records may name.
bool insidePath(std::string_view rel, bool rootToo) {
  if (rel.empty()) return rootToo;
  if (rel.front() == '/' || rel.starts_with("..")) return false;
  return base::path::clean(rel) == rel && rel != ".";
}

// Why field k of a tag record is not one this journal can hold; empty when it is.
std::string fieldFault(char tag, int k, std::string_view f, const ParsedJournal& p) {
  switch (tag) {
    case 'B':
      if (k == 0 && f != "install" && f != "remove") return "unknown transaction " + base::quote(f);
      if (k == 1 && (f.size() != 12 || !allDigits(f))) return "transaction id " + base::quote(f) + " is not 12 digits";
      if (k == 2 && p.op == "remove" && !packager::isPackageName(f)) return "invalid package name " + base::quote(f);
      return "";
    case 'R':
      if (k == 0 && !insidePath(f, true)) return "folder " + base::quote(f) + " is not a path inside the root";
      if (k == 1 && !ownTemporary(f, p.txid))
        return "temporary name " + base::quote(f) + " is not one of the transaction's";
      if (k == 2 && !oneElement(f)) return "file name " + base::quote(f) + " is not one path element";
      return "";
    case 'F':
      if (k == 0 && !insidePath(f, true)) return "folder " + base::quote(f) + " is not a path inside the root";
      if (k == 1 && !oneElement(f)) return "file name " + base::quote(f) + " is not one path element";
      return "";
    case 'D':
    case 'O':
      if (!insidePath(f, false)) return "path " + base::quote(f) + " is not a path inside the root";
      return "";
    case 'T':
      if (!insidePath(f, true)) return "folder " + base::quote(f) + " is not a path inside the root";
      return "";
    case 'U':
      if (f != p.name) return "removes " + base::quote(f) + " in a transaction of " + base::quote(p.name);
      return "";
    default: return "";
  }
}

}  // namespace

base::Result<ParsedJournal> parseJournal(std::string_view s, const std::function<void(const JournalRecord&)>& each) {
  // NUL bytes at the end are what a file system may show, after a power
  // loss, of records written but not yet synced: not part of the journal.
  s = s.substr(0, s.find_last_not_of('\0') + 1);
  ParsedJournal p;
  size_t i = 0;
  bool cut = false;  // the last record was not written whole
  while (i < s.size() && !cut) {
    const size_t start = i;
    auto damaged = [&](const std::string& why) {
      return base::Error("damaged at byte " + std::to_string(start) + ": " + why);
    };
    JournalRecord r;
    r.tag = s[i++];
    const int n = fieldCount(r.tag);
    if (n < 0) return damaged("unknown record " + base::quote(std::string_view(&r.tag, 1)));
    if (p.committed) return damaged("a record after the commit mark");
    if (!p.begun && r.tag != 'B') return damaged("the first record does not begin the transaction");
    if (p.begun && r.tag == 'B') return damaged("a second transaction");
    const bool removal = p.op == "remove";
    if (p.begun && r.tag != 'C' && (r.tag == 'U') != removal)
      return damaged("a " + base::quote(std::string_view(&r.tag, 1)) + " record in a transaction of " +
                     std::string(p.op));
    for (int k = 0; k < n; ++k) {
      size_t z = s.find('\0', i);
      if (z == std::string_view::npos) {
        cut = true;
        break;
      }
      r.field[k] = s.substr(i, z - i);
      i = z + 1;
      if (r.tag == 'B') {
        if (k == 0) p.op = r.field[0];
        if (k == 1) p.txid = r.field[1];
      }
      if (auto why = fieldFault(r.tag, k, r.field[k], p); !why.empty()) return damaged(why);
    }
    if (cut || i == s.size()) {
      cut = true;
      break;
    }
    if (s[i] != '\n') return damaged("more fields than a " + base::quote(std::string_view(&r.tag, 1)) + " record has");
    ++i;
    switch (r.tag) {
      case 'B':
        p.name = r.field[2];
        p.begun = true;
        break;
      case 'D': p.made.push_back(r.field[0]); break;
      case 'T': p.temps.push_back(r.field[0]); break;
      case 'F': p.placed.emplace_back(r.field[0], r.field[1]); break;
      case 'C': p.committed = true; break;
      default:
        if (each) each(r);
    }
  }
  // Its first record cut short: what it began is not known.
  if (!p.begun) {
    p.op = {};
    p.txid = {};
  }
  return p;
}

base::Status Journal::failed(base::Error e) {
  if (!failed_) failed_.emplace(e);
  return e;
}

base::Status Journal::append(std::string& out, char tag, std::initializer_list<std::string_view> fields) {
  if (failed_) return *failed_;
  size_t bytes = 2;
  for (auto f : fields) {
    // The framing counts on it; nothing that reaches here holds one.
    if (f.find('\0') != std::string_view::npos)
      return failed(base::Error("write " + path_ + ": a name holds a NUL byte"));
    bytes += f.size() + 1;
  }
  if (size_ + static_cast<int64_t>(bytes) > kMaxJournalSize)
    return failed(base::Error("write " + path_ + ": " + largerText()));
  size_ += static_cast<int64_t>(bytes);
  out += tag;
  for (auto f : fields) {
    out.append(f);
    out += '\0';
  }
  out += '\n';
  return {};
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
  // In the order they were made.
  if (auto st = writePlaced(); !st) return st;
  std::string rec;
  if (auto st = append(rec, tag, fields); !st) return st;
  if (auto st = base::writeAll(fd_.get(), rec, path_); !st) return failed(st.error());
  return {};
}

base::Status Journal::flushIfLarge() {
  if (queued_.size() < (64u << 10)) return {};
  if (auto st = writePlaced(); !st) return st;
  auto st = base::writeAll(fd_.get(), queued_, path_);
  queued_.clear();
  if (!st) return failed(st.error());
  return {};
}

base::Status Journal::placed(std::string_view dirRel, std::string_view name) {
  return append(placed_, 'F', {dirRel, name});
}

base::Status Journal::writePlaced() {
  if (placed_.empty()) return {};
  auto st = base::writeAll(fd_.get(), placed_, path_);
  placed_.clear();
  if (!st) return failed(st.error());
  return {};
}

base::Status Journal::queueRename(std::string_view dirRel, std::string_view tmp, std::string_view name) {
  if (auto st = append(queued_, 'R', {dirRel, tmp, name}); !st) return st;
  return flushIfLarge();
}
base::Status Journal::queueRemove(std::string_view rel) {
  if (auto st = append(queued_, 'O', {rel}); !st) return st;
  return flushIfLarge();
}
base::Status Journal::queueUnregister(std::string_view name) {
  if (auto st = append(queued_, 'U', {name}); !st) return st;
  return flushIfLarge();
}

base::Status Journal::commit() {
  // Whatever failed before, even where its caller went on, leaves records
  // out: such a journal is never marked complete.
  if (auto st = writePlaced(); !st) return st;
  if (auto st = append(queued_, 'C', {}); !st) return st;
  if (auto st = base::writeAll(fd_.get(), queued_, path_); !st) return failed(st.error());
  queued_.clear();
  if (::fdatasync(fd_.get()) != 0) return failed(base::sysError("fsync", path_, errno));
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

void rollForward(const RootFs& fs, int dbFd, std::string_view text) {
  // By the text at each step: the journal names folders by their paths
  // without links.
  Folders folders(fs, Folders::Hold::kLast, Folders::Again::kFresh);
  // Read whole once already: the records are the ones checked.
  (void)parseJournal(text, [&](const JournalRecord& r) {
    if (r.tag == 'R') {
      const Folder& f = folders.get(r.field[0]);
      const std::string tmp(r.field[1]), name(r.field[2]);
      // A missing temporary was renamed already.
      if (f.err == 0) (void)::renameat(f.dirFd(), tmp.c_str(), f.dirFd(), name.c_str());
    } else if (r.tag == 'O') {
      (void)removeInRoot(folders, r.field[0]);
    } else if (r.tag == 'U') {
      const std::string name(r.field[0]);
      (void)removeTreeAt(dbFd, name, fs.host(joinRel(kDbRel, name)));
    }
  });
}

void rollBack(const RootFs& fs, const ParsedJournal& p) {
  const std::string prefix = ".pkg-" + std::string(p.txid);
  for (auto rel : p.temps) {
    base::Fd d(fs.openRaw(rel, O_RDONLY | O_DIRECTORY));
    if (!d.valid()) continue;
    auto entries = base::readDirSortedAt(d.get(), fs.host(rel));
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.name.starts_with(prefix)) (void)::unlinkat(d.get(), e.name.c_str(), 0);
    }
  }
  // Never a folder: unlinkat without AT_REMOVEDIR leaves those.
  for (auto [rel, name] : p.placed) {
    base::Fd d(fs.openRaw(rel, O_PATH | O_DIRECTORY));
    if (d.valid()) (void)::unlinkat(d.get(), std::string(name).c_str(), 0);
  }
  for (auto it = p.made.rbegin(); it != p.made.rend(); ++it) {
    base::Fd d(fs.openRaw(dirPart(*it), O_PATH | O_DIRECTORY));
    if (d.valid()) (void)::unlinkat(d.get(), std::string(lastPart(*it)).c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

base::Status recoverJournal(const RootFs& fs, int dbFd) {
  const std::string path = fs.host(joinRel(kDbRel, kJournalName));
  struct stat st;
  if (::fstatat(dbFd, kJournalName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  auto text = packager::readCappedAt(dbFd, kJournalName, path, kMaxJournalSize, "journal");
  if (!text) return base::wrap("failed to recover an interrupted run", text.error());
  auto parsed = parseJournal(*text);
  if (!parsed) return base::wrap("failed to recover an interrupted run", base::wrap(path, parsed.error()));
  const ParsedJournal& p = *parsed;
  // Killed before its first record was whole: the run had changed nothing.
  if (!p.begun) {
    (void)::unlinkat(dbFd, kJournalName, 0);
    return {};
  }
  const std::string name(p.name);
  const std::string shown = base::escapeControls(name);
  std::string what = p.op == "remove" ? "removal" : "installation";
  std::string line;
  if (p.committed && p.op == "remove") {
    // Its record is still there until the end: removing again finishes it.
    (void)::unlinkat(dbFd, kJournalName, 0);
    base::Status done = removeRecorded(fs, dbFd, fs.host(kDbRel), name, /*withJournal=*/false);
    // Killed while its folder went: the record is gone, the rest goes too.
    if (!done && done.error().code() == ENOENT) done = removeTreeAt(dbFd, name, fs.host(joinRel(kDbRel, name)));
    // Not finished, the record stays: the user can remove it again.
    line = done ? "Finished an interrupted " + what + " of " + shown + "\n"
                : "Could not finish an interrupted " + what + " of " + shown + ": " +
                      base::escapeControls(done.error().message()) + "\n";
  } else if (p.committed) {
    rollForward(fs, dbFd, *text);
    line = "Finished an interrupted " + what + " of " + shown + "\n";
  } else {
    rollBack(fs, p);
    line = "Rolled back an interrupted " + what + " of " + shown + "\n";
  }
  (void)::unlinkat(dbFd, kJournalName, 0);
  (void)base::writeErr(line);
  return {};
}

}  // namespace pkg::installer::detail

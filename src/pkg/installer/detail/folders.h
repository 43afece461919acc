// Folders inside the root, by the path they were asked for. Each is looked
// up once, inside the root, and known from then on by its identity (dev,
// ino), its path without links and, when it cannot be reached, the errno.
// A table holds open, as chosen when it is made:
//   kEvery  every folder's descriptor, for the table's life: a transaction
//           writes and renames in them whatever links change meanwhile;
//   kLast   only the last folder's, for walks that go folder by folder;
//   kNone   none: reopen() finds a folder again by its path without links,
//           which no rename or removal of files and links can turn to
//           another folder, and checks that it is the same one.
// And a folder asked for again is, as chosen when the table is made:
//   kFirst  the one found first: held, or reopened and checked (by get()
//           under kLast, by reopen() under kNone), and unreachable once
//           another folder stands there;
//   kFresh  looked up again by its text, unless it is the last one asked;
//           only that one is remembered.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fs.h"
#include "pkg/installer/detail/rootfs.h"

namespace pkg::installer::detail {

struct Folder {
  int err = 0;  // why it cannot be reached; 0 when it can
  dev_t dev = 0;
  ino_t ino = 0;
  base::Fd fd;       // O_PATH, while the table holds it
  std::string text;  // the path it was asked for
  // Its path without links, when known: for one reached through a link,
  // found when first asked for unless the table holds no descriptor.
  mutable std::string plain;
  mutable bool plainKnown = false;
  mutable bool plainAsked = false;

  int dirFd() const { return fd.get(); }
  // name in this folder as one key: two spellings that reach one file
  // through links give the same key.
  std::string placeKey(std::string_view name) const;
};

class Folders {
 public:
  enum class Hold { kEvery, kLast, kNone };
  enum class Again { kFirst, kFresh };

  Folders(const RootFs& fs, Hold hold, Again again = Again::kFirst) : fs_(fs), hold_(hold), again_(again) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // The folder dirRel ("" is the root); err tells why it cannot be reached.
  // Unless kNone, one that can be reached is open (fd). With kFirst the
  // reference lasts as long as the table; with kFresh until the next call.
  const Folder& get(std::string_view dirRel);

  // A folder made by the caller, as dirRel: it replaces what get() found
  // there (the same reference).
  const Folder& put(std::string_view dirRel, base::Fd fd);
  // A folder the caller made by name inside parent, which the table
  // holds: its path without links follows from the parent's, with no
  // lookup.
  const Folder& putMadeIn(const Folder& parent, std::string_view dirRel, base::Fd fd);

  // A new descriptor (O_PATH) on f, found by its path without links and
  // only if it still is f: -1 with errno otherwise (ENOENT when another
  // folder stands there now). Safe from several threads.
  int reopen(const Folder& f) const;

  // f's path without links, as the journal names it; the path it was asked
  // for when that cannot be told. Not safe from several threads.
  const std::string& plainPath(const Folder& f) const;
  // The path of name in f, by that path.
  std::string pathOf(const Folder& f, std::string_view name) const { return joinRel(plainPath(f), name); }

  const RootFs& fs() const { return fs_; }

 private:
  Folder& remember(std::string_view dirRel);
  void lookUp(Folder& f);
  void identify(Folder& f, base::Fd fd);
  const std::string& plainPathOf(const Folder& f, int fd) const;
  // Finds f by its parent when that holds no link and f is no link: one
  // descriptor, the parent's, serves a folder's siblings. False when f
  // must be looked up in full.
  bool lookUpInParent(Folder& f);
  // The held descriptor moves to f: the one held before closes under kLast.
  void hold(Folder& f, base::Fd fd);

  const RootFs& fs_;
  Hold hold_;
  Again again_;
  std::deque<Folder> folders_;  // kFirst: every one; kFresh: the last one alone
  std::unordered_map<std::string_view, Folder*> byText_;
  Folder* last_ = nullptr;
  Folder* held_ = nullptr;  // under kLast, the one whose descriptor is open
  std::string parentText_;
  base::Fd parentFd_;
  bool parentOpen_ = false;
};

}  // namespace pkg::installer::detail

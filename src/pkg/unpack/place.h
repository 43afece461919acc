// Placing archive entries under a destination: the containment and
// existence tests and the creation of each kind of entry, with the
// messages every archive kind shares. placeEntry is the one placement of
// every family; a family's differences are its Placement.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/io.h"
#include "base/result.h"
#include "pkg/unpack/entries.h"
#include "pkg/unpack/holes.h"
#include "pkg/unpack/formats/modtime.h"

namespace pkg::unpack::detail {

using formats::ModTime;
using unpack::HoleSource;

// Hashes text of any kind alike, so that sets of paths are looked up by
// a view of a path without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Destination {
 public:
  // made: the unpacking itself created destDir, so it is not a directory
  // that existed before.
  explicit Destination(std::string destDir, bool made = false);

  const std::string& dir() const { return dir_; }

  // destDir joined with the entry's name, cleaned.
  std::string pathOf(std::string_view name) const;

  // Whether name stays below the destination, lexically and without
  // passing through a symbolic link to a directory. A NUL byte would cut
  // the name short at the system call, so it never passes.
  bool contains(std::string_view name);

  // Creates the missing parents of the entry's path with mode 0755; the
  // error is the bare mkdir cause.
  base::Status makeParents(std::string_view name);

  // Whether the entry's parent is a real directory already seen or made:
  // then the entry passes the containment test (every directory on its way
  // is known, none a link), nothing needs creating on the way, and nothing
  // but the entry's own path can make the existence test fail. A name with
  // a NUL byte is never known.
  bool parentKnown(std::string_view name) const;

  // Records the entry's path as a directory made or accepted.
  void noteDir(std::string_view name);

  // Before a directory entry is placed: the mode to create it with, which
  // its owner can always write into. A directory this unpacking made (now
  // or earlier, for an entry or as a parent) is to end with the entry's
  // mode and time, the last entry for it winning; one that existed before
  // is left as it is.
  mode_t noteDirEntry(std::string_view name, mode_t mode, const ModTime& t);

  // Gives the directories made their final modes and times, deepest first,
  // once their contents are all written (creating an entry inside a
  // directory changes its time, and a read-only one takes no more).
  base::Status finishDirs();

 private:
  // What a directory made by this unpacking is to end as.
  struct MadeDir {
    mode_t want;   // permission bits and sticky, before the umask
    mode_t asked;  // what it was created with
    ModTime mtime;
  };

  void noteAbsDir(std::string absPath);
  // Notes the missing components of absPath, about to be created with
  // asked, as made, each to end as want.
  void noteMissing(std::string absPath, mode_t want, mode_t asked);

  std::string dir_;
  std::string abs_;
  // Real directories (not links) seen or made below the destination, by
  // absolute path, each with every directory above it up to the
  // destination. Nothing is ever removed during a call, so they stay so.
  std::unordered_set<std::string, TextHash, std::equal_to<>> dirs_;
  // Directories this unpacking created, by absolute path.
  std::unordered_map<std::string, MadeDir> made_;
};

// Creates destDir with parents (0755) when it does not exist; whether it
// was made now (Destination's made).
base::Result<bool> prepareDestination(const std::string& destDir);

// "checking path traversal attempt: illegal file path: NAME".
base::Error illegalPath(std::string_view name);

// Writes "YYYY/MM/DD HH:MM:SS [ERROR] Reading file in KIND archive: MSG" to
// standard error, in local time.
void logSkipped(std::string_view kind, const base::Error& cause);

// "file already exists: PATH" when anything is at path or it cannot be examined.
base::Status checkAbsent(const std::string& path);

// Whether a hard-link entry names its own path while a file already stands
// there: some real release tarballs (binutils 2.40) repeat every file as a
// link to itself, and linking a file to itself leaves it as it is.
bool linksToItself(const std::string& path, const std::string& target);

// "PATH: making directory: CAUSE"; an existing directory is accepted.
base::Status makeDirectory(const std::string& path, mode_t perm);

// Creates path (0666, truncating), sets exactly perm, copies data into it;
// holes are left as holes, which read as zeros. The parents must exist.
// Ends by setting the modification time, when the entry has one.
// exclusive: the creation itself is the existence test, failing with
// "file already exists: PATH" as checkAbsent would. umask: the process's,
// when the caller read it (base::processUmask) before any file was in the making.
base::Status writeRegularFile(const std::string& path, mode_t perm, base::Reader& data, HoleSource* holes = nullptr,
                              const ModTime& mtime = {}, bool exclusive = false,
                              std::optional<mode_t> umask = std::nullopt);

// The same with the whole data at hand.
base::Status writeFileBytes(const std::string& path, mode_t perm, std::string_view data, const ModTime& mtime,
                            bool exclusive = false, std::optional<mode_t> umask = std::nullopt);

// Sets the modification time of path itself (a link is not followed);
// the access time is left as it is. Nothing when t is not set.
base::Status setModTime(const std::string& path, const ModTime& t);

// Links at path, whose parents must exist. A symbolic link gets mtime.
base::Status makeSymlink(const std::string& path, const std::string& target, const ModTime& mtime = {});
base::Status makeHardLink(const std::string& path, const std::string& oldPath);

class FilePool;

// What a family does its own way when its entries are placed.
struct Placement {
  std::string_view family;  // "tar", "zip", "rar": names the archive in the skip log line
  // Symbolic-link entries make links. Rar's make nothing, on purpose: only
  // the parents on their way and the existence test show them.
  bool symlinks = true;
  // A link's target is the entry's data, trimmed (zip), not its link name.
  bool targetInData = false;
  // Context around "PATH: making directory: CAUSE" of a directory entry; empty for none.
  std::string_view dirContext = {};
  // Empty: missing parents fail with "PATH: making directory for file: CAUSE";
  // else with "CONTEXT: PARENT: making directory: CAUSE".
  std::string_view parentsContext = {};
};

// Opens an entry's data; it may run on a writer's thread. Its error is the
// entry's failure as reported (zip: "NAME: open compressed file: CAUSE").
using DataOpener = std::function<base::Result<std::unique_ptr<base::Reader>>()>;

// An entry's data as placement takes it.
struct EntryData {
  base::Reader* reader = nullptr;  // read on this thread
  HoleSource* holes = nullptr;     // passes the holes of a sparse entry
  // In place of reader (zip): the data, opened where it is read. A file
  // whose checks need nothing more from this thread is opened, read and
  // decoded on a writer, holding about decoderBytes meanwhile; any other
  // entry is opened here first, as one thread would, and with decoderBytes
  // 0 it is also decoded here, one at a time, after the writers finished.
  DataOpener open = nullptr;
  size_t decoderBytes = 0;
};

// Places one entry; a refusal by the containment test is logged, not
// failed. Files go through files, which settles before any test that
// looks at the disk.
base::Status placeEntry(Destination& dest, FilePool& files, const ArchiveEntry& e, EntryData& data,
                        const Placement& how);

// An entry nothing is made for fails with why, after the containment and
// existence tests, whose verdicts come first as for any entry.
base::Status refuseEntry(Destination& dest, FilePool& files, const std::string& name, const Placement& how,
                         const base::Error& why);

}  // namespace pkg::unpack::detail

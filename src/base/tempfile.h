// Temporary names, folders and files, made one way: a name drawn from
// random digits and created exclusively, so two runs (or two threads)
// never share one, and whatever is left unfinished goes again.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace base {

// How many names are drawn before giving up.
inline constexpr int kTempAttempts = 10000;

// Makes one name exclusively; 0, or the errno of its failure.
using CreateName = std::function<int(const std::string& name)>;
// How a failure reads: the name tried and its errno; exhausted when every
// name drawn existed (errno then is EEXIST).
using NameFailure = std::function<Error(const std::string& name, int err, bool exhausted)>;

// Draws names stem + randomDigits() until create makes one and returns it.
// A name that exists (EEXIST) draws the next, up to kTempAttempts in all;
// EINTR tries the same name again; any other errno ends the search. The
// stem is a path, or a name relative to the folder create works in.
Result<std::string> createUnique(std::string_view stem, const CreateName& create, const NameFailure& fail);

// The stem of names dir/<prefix><digits>, cleaned as path::join cleans the
// whole name (an empty dir: prefix alone).
std::string tempStem(const std::string& dir, std::string_view prefix);

// A folder made as dir/<prefix><digits> (makeTempDir's rule), removed with
// everything below it when the object goes away (errors ignored).
class TempDir {
 public:
  static Result<TempDir> create(const std::string& dir, std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the tree at path. A folder that lets its owner in but not list
// it (mode 0311, say, as an unpacked package may give) stops a plain
// removal by anyone but root; such folders are opened up and the removal
// runs once more.
Status removeAllOpeningUp(const std::string& path);

// A file written under a temporary name beside its destination and renamed
// over it by commit(), so the destination is never seen half written;
// until then the file is removed when the object goes away.
class TempFile {
 public:
  // How the error reads when every name drawn existed; by default
  // "open NAME: file exists" with the last name.
  using Exhausted = std::function<Error(const std::string& lastName)>;

  // Creates <stem><digits> exclusively, open for writing, with mode (the
  // umask applies). Other errors read "open NAME: reason".
  static Result<TempFile> create(std::string_view stem, mode_t mode, const Exhausted& exhausted = nullptr);
  // Creates name in the folder dirFd exclusively (the caller made it
  // unique), links never followed; shown names it in messages. dirFd must
  // stay open while the object lives.
  static Result<TempFile> createAt(int dirFd, std::string name, std::string shown, mode_t mode);
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)), dirFd_(o.dirFd_), name_(std::move(o.name_)), path_(std::move(o.path_)) {
    o.name_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  // The name in messages.
  const std::string& path() const { return path_; }
  // fsync(2) of the data: "fsync NAME: reason".
  Status sync();
  // Closes the file (a failed close is a failed write: "close NAME:
  // reason") and renames it to dst, in the same folder as the file for
  // createAt ("rename NAME DST: reason", dst shown as shownDst when given).
  // The file stays only when this succeeds.
  Status commit(const std::string& dst, const std::string& shownDst = {});

 private:
  TempFile(Fd fd, int dirFd, std::string name, std::string path)
      : fd_(std::move(fd)), dirFd_(dirFd), name_(std::move(name)), path_(std::move(path)) {}
  Fd fd_;
  int dirFd_;
  std::string name_;  // relative to dirFd_; empty once committed
  std::string path_;
};

}  // namespace base

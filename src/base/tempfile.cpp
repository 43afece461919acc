/*
 * Makes uniquely named folders and files and removes those not kept. createUnique runs the name
 * search for both makeTempDir and TempFile::create, which supply the system call and the error
 * text as callbacks. TempDir and TempFile own what they made through a non-empty path_ or name_; a
 * move or a successful commit() empties it, and the destructor then removes nothing. A TempFile is
 * written through fd(), synced if wanted, then committed, as commit() closes the descriptor.
 */
#include "base/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/syserr.h"

namespace base {

Result<std::string> createUnique(std::string_view stem, const CreateName& create, const NameFailure& fail) {
  std::string name;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    name.assign(stem).append(randomDigits());
    int err = 0;
    do {
      err = create(name);
    } while (err == EINTR);
    if (err == 0) return name;
    if (err != EEXIST) return fail(name, err, false);
  }
  // name still holds the last name tried, which the error can show.
  return fail(name, EEXIST, true);
}

// "/tmp" and "a" go through "/tmp/x" and "/tmp/" to "/tmp/a". The prefix itself is appended
// uncleaned.
std::string tempStem(const std::string& dir, std::string_view prefix) {
  if (dir.empty()) return std::string(prefix);
  // A stand-in last element keeps the separator that cleaning would drop
  // after an empty prefix.
  std::string stem = path::join({dir, "x"});
  stem.pop_back();
  return stem.append(prefix);
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  return createUnique(
      tempStem(dir, prefix),
      [](const std::string& name) { return ::mkdir(name.c_str(), 0700) == 0 ? 0 : errno; },
      [](const std::string& name, int err, bool) { return sysError("mkdir", name, err); });
}

Result<TempDir> TempDir::create(const std::string& dir, std::string_view prefix) {
  auto made = makeTempDir(dir, prefix);
  if (!made) return made.error();
  return TempDir(std::move(*made));
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)removeAllOpeningUp(path_);
}

namespace {

// Gives the owner full access to every folder of the tree. Links are never
// followed: the tree is private (mode 0700 at its top), so nothing can be
// swapped in between the lstat and the chmod.
void openUp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // This comes before the listing, which needs read permission; 0311 becomes 0711. The other mode
  // bits are kept.
  if ((st.st_mode & 0700) != 0700) (void)::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
  auto entries = readDirSorted(path);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.isDir) openUp(path + "/" + e.name);
  }
}

}  // namespace

Status removeAllOpeningUp(const std::string& path) {
  // The first error is dropped, since the second pass meets whatever still stands in the way and
  // reports that.
  if (removeAll(path)) return {};
  openUp(path);
  return removeAll(path);
}

Result<TempFile> TempFile::create(std::string_view stem, mode_t mode, const Exhausted& exhausted) {
  Fd fd;
  // createUnique hands back just the name, so the callback leaves the descriptor in fd. O_EXCL
  // turns an existing name, even a dangling link, into EEXIST and so into another draw.
  auto name = createUnique(
      stem,
      [&](const std::string& n) {
        fd.reset(::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        return fd.valid() ? 0 : errno;
      },
      [&](const std::string& n, int err, bool all) {
        return all && exhausted ? exhausted(n) : sysError("open", n, err);
      });
  if (!name) return name.error();
  std::string shown = *name;
  // With AT_FDCWD a relative name is looked up again at commit and removal, so the working
  // directory must not change in between.
  return TempFile(std::move(fd), AT_FDCWD, std::move(*name), std::move(shown));
}

Result<TempFile> TempFile::createAt(int dirFd, std::string name, std::string shown, mode_t mode) {
  // There is one attempt here: an existing name is an error, not a reason to draw another.
  Fd fd(openAt(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!fd.valid()) return sysError("open", shown, errno);
  return TempFile(std::move(fd), dirFd, std::move(name), std::move(shown));
}

TempFile::~TempFile() {
  fd_.reset();
  if (!name_.empty()) (void)::unlinkat(dirFd_, name_.c_str(), 0);
}

Status TempFile::sync() {
  if (::fsync(fd_.get()) != 0) return sysError("fsync", path_, errno);
  return {};
}

Status TempFile::commit(const std::string& dst, const std::string& shownDst) {
  // A failure here or in the rename leaves name_ set, so the destructor still removes the
  // temporary file and dst is untouched.
  if (auto st = closeWritten(fd_, path_); !st) return st;
  if (::renameat(dirFd_, name_.c_str(), dirFd_, dst.c_str()) != 0)
    return sysError2("rename", path_, shownDst.empty() ? dst : shownDst, errno);
  name_.clear();
  return {};
}

}  // namespace base

/*
 * Finds the folders that paths under the root lead to and identifies each by device and inode.
 * Locator gives each path text a number and looks it up on disk once, keeping the outcome,
 * failures included; reopen later opens a folder by that number and checks it is still the same
 * one. Two texts may lead to one folder, which placeKey makes visible.
 */
#include "pkg/installer/detail/located.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace pkg::installer::detail {

namespace {

bool same(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

}  // namespace

std::optional<uint32_t> Locator::known(std::string_view dirRel) const {
  if (last_ != UINT32_MAX && folders_[last_].text == dirRel) return last_;
  auto it = byText_.find(dirRel);
  if (it == byText_.end()) return std::nullopt;
  return it->second;
}

uint32_t Locator::folder(std::string_view dirRel) {
  if (auto k = known(dirRel)) return last_ = *k;
  texts_.emplace_back(dirRel);
  const uint32_t k = static_cast<uint32_t>(folders_.size());
  folders_.emplace_back();
  Folder& f = folders_.back();
  // The entry and the map key both view the string held in texts_, so it must stay in place while
  // texts_ grows.
  f.text = texts_.back();
  byText_.emplace(f.text, k);
  locate(f, f.text);
  return last_ = k;
}

bool Locator::locateInParent(Folder& f, std::string_view rel) {
  const std::string_view parent = dirPart(rel);
  const std::string name(lastPart(rel));
  if (rel.empty() || parent == "/" || name.empty() || name == "." || name == "..") return false;
  // A package's folders are mostly siblings: their parent, reached without
  // links, is opened once, and each one is looked at in it.
  if (!parentOpen_ || parentText_ != parent) {
    parentFd_.reset(fs_.openWithoutLinks(parent, O_PATH | O_DIRECTORY));
    parentText_.assign(parent);
    // Set even when the open failed, so siblings below a linked parent skip straight to the slower
    // way.
    parentOpen_ = true;
  }
  if (!parentFd_.valid()) return false;
  struct stat st;
  if (::fstatat(parentFd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
    f.err = ENOENT;
    return true;
  }
  if (S_ISLNK(st.st_mode)) return false;
  if (!S_ISDIR(st.st_mode)) {
    f.err = ENOTDIR;
    return true;
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.plain.assign(rel);
  f.plainKnown = true;
  return true;
}

// Tries the cheapest way first; only the last open follows links.
void Locator::locate(Folder& f, std::string_view rel) {
  if (locateInParent(f, rel)) return;
  struct stat st;
  // Mostly the path holds no link: then it is its own plain path.
  base::Fd fd(fs_.openWithoutLinks(rel, O_PATH | O_DIRECTORY));
  if (fd.valid()) {
    if (::fstat(fd.get(), &st) != 0) {
      f.err = errno;
      return;
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.plain.assign(rel);
    f.plainKnown = true;
    return;
  }
  fd.reset(fs_.openRaw(rel, O_PATH | O_DIRECTORY));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    f.err = errno;
    return;
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  // Reached through a link: found again by the folder's own path.
  if (auto plain = fs_.plainPath(fd.get())) {
    f.plain = std::move(*plain);
    f.plainKnown = true;
  }
}

// Returns a descriptor the caller must close, or -1 with errno set. A different folder now at the
// path counts as ENOENT.
int Locator::reopen(uint32_t k) const {
  const Folder& f = folders_[k];
  if (f.err != 0) {
    errno = f.err;
    return -1;
  }
  int fd = f.plainKnown ? fs_.openWithoutLinks(f.plain, O_PATH | O_DIRECTORY) : fs_.openRaw(f.text, O_PATH | O_DIRECTORY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !same(st, f.dev, f.ino)) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = ENOENT;
    return -1;
  }
  return fd;
}

// Device 8, inode 42 and name x give 8:42/x. The numbers hold no slash, so the first one ends the
// folder part whatever the name is.
std::string placeKey(dev_t dev, ino_t ino, std::string_view name) {
  std::string k = std::to_string(dev) + ":" + std::to_string(ino) + "/";
  k.append(name);
  return k;
}

// If lib is a link to usr/lib, name x gives usr/lib/x once the plain path is known, else lib/x.
std::string Locator::pathOf(uint32_t k, std::string_view name) const {
  const Folder& f = folders_[k];
  return joinRel(f.plainKnown ? std::string_view(f.plain) : f.text, name);
}

}  // namespace pkg::installer::detail

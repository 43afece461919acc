#include "pkg/installer/detail/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pkg::installer::detail {

std::string Folder::placeKey(std::string_view name) const {
  std::string k = std::to_string(dev) + ":" + std::to_string(ino) + "/";
  k.append(name);
  return k;
}

const Folder& Folders::get(std::string_view dirRel) {
  if (last_ && last_->text == dirRel) return *last_;
  if (again_ == Again::kFirst) {
    if (auto it = byText_.find(dirRel); it != byText_.end()) {
      Folder& f = *it->second;
      if (hold_ == Hold::kLast && f.err == 0 && !f.fd.valid()) {
        base::Fd fd(reopen(f));
        if (fd.valid()) {
          hold(f, std::move(fd));
        } else {
          f.err = errno;
        }
      }
      return *(last_ = &f);
    }
  }
  Folder& f = remember(dirRel);
  lookUp(f);
  return *(last_ = &f);
}

const Folder& Folders::put(std::string_view dirRel, base::Fd fd) {
  Folder* f = nullptr;
  if (again_ == Again::kFirst) {
    if (auto it = byText_.find(dirRel); it != byText_.end()) f = it->second;
  }
  if (!f) f = &remember(dirRel);
  f->err = 0;
  f->plainKnown = f->plainAsked = false;
  identify(*f, std::move(fd));
  return *(last_ = f);
}

const Folder& Folders::putMadeIn(const Folder& parent, std::string_view dirRel, base::Fd fd) {
  // Asked before the put: under kLast the parent may be let go by it.
  const std::string& above = plainPath(parent);
  std::string plain = parent.plainKnown ? joinRel(above, lastPart(dirRel)) : std::string();
  const Folder& f = put(dirRel, std::move(fd));
  if (f.err == 0 && !plain.empty()) {
    f.plain = std::move(plain);
    f.plainKnown = f.plainAsked = true;
  }
  return f;
}

Folder& Folders::remember(std::string_view dirRel) {
  if (again_ == Again::kFresh) {
    // Only the last one is kept: it is looked up afresh in place.
    if (folders_.empty()) folders_.emplace_back();
    Folder& f = folders_.front();
    f.err = 0;
    f.dev = 0;
    f.ino = 0;
    f.fd.reset();
    f.text.assign(dirRel);
    f.plain.clear();
    f.plainKnown = f.plainAsked = false;
    return f;
  }
  Folder& f = folders_.emplace_back();
  f.text.assign(dirRel);
  byText_.emplace(f.text, &f);
  return f;
}

void Folders::lookUp(Folder& f) {
  if (hold_ == Hold::kNone && lookUpInParent(f)) return;
  // Mostly the path holds no link: then it is its own path without links.
  base::Fd fd(fs_.openWithoutLinks(f.text, O_PATH | O_DIRECTORY));
  if (fd.valid()) {
    f.plain = f.text;
    f.plainKnown = f.plainAsked = true;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // Met before any link: following links would meet it too.
    f.err = errno;
    return;
  } else {
    fd.reset(fs_.openRaw(f.text, O_PATH | O_DIRECTORY));
    if (!fd.valid()) {
      f.err = errno;
      return;
    }
  }
  identify(f, std::move(fd));
}

void Folders::identify(Folder& f, base::Fd fd) {
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    f.err = fd.valid() ? errno : EBADF;
    return;
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  if (hold_ != Hold::kNone) return hold(f, std::move(fd));
  // Nothing held: reached through a link, it is found again by its own
  // path, told while it is open.
  (void)plainPathOf(f, fd.get());
}

bool Folders::lookUpInParent(Folder& f) {
  const std::string_view rel = f.text;
  const std::string_view parent = dirPart(rel);
  const std::string name(lastPart(rel));
  if (rel.empty() || parent == "/" || name.empty() || name == "." || name == "..") return false;
  // A package's folders are mostly siblings: their parent, reached without
  // links, is opened once, and each one is looked at in it.
  if (!parentOpen_ || parentText_ != parent) {
    parentFd_.reset(fs_.openWithoutLinks(parent, O_PATH | O_DIRECTORY));
    parentText_.assign(parent);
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
  f.plain = f.text;
  f.plainKnown = f.plainAsked = true;
  return true;
}

void Folders::hold(Folder& f, base::Fd fd) {
  if (hold_ == Hold::kLast && held_ && held_ != &f) {
    // Let go, it is found again by its own path: told while it is open.
    (void)plainPath(*held_);
    held_->fd.reset();
  }
  f.fd = std::move(fd);
  held_ = &f;
}

int Folders::reopen(const Folder& f) const {
  if (f.err != 0) {
    errno = f.err;
    return -1;
  }
  int fd = f.plainKnown ? fs_.openWithoutLinks(f.plain, O_PATH | O_DIRECTORY) : fs_.openRaw(f.text, O_PATH | O_DIRECTORY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

const std::string& Folders::plainPathOf(const Folder& f, int fd) const {
  if (!f.plainAsked && fd >= 0) {
    f.plainAsked = true;
    if (auto plain = fs_.plainPath(fd)) {
      f.plain = std::move(*plain);
      f.plainKnown = true;
    }
  }
  return f.plainKnown ? f.plain : f.text;
}

const std::string& Folders::plainPath(const Folder& f) const { return plainPathOf(f, f.fd.get()); }

}  // namespace pkg::installer::detail

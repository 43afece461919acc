#include "pkg/installer/detail/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fdio.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/unpack/holes.h"
#include "pkg/unpack/kind.h"

namespace pkg::installer::detail {

namespace {

using unpack::ArchiveEntry;

}  // namespace

// Gives the path relative to the root, or an empty string when the name means the root itself or
// climbs out of it. "/usr/bin/x" gives "usr/bin/x", "../x" gives nothing, and "..x" stays, being
// an ordinary name.
std::string entryPath(std::string_view name) {
  std::string c = base::path::clean(name);
  size_t i = 0;
  while (i < c.size() && c[i] == '/') ++i;
  c.erase(0, i);
  if (c.empty() || c == "." || c == ".." || c.starts_with("../")) return {};
  return c;
}

namespace {

// FNV-1a over the bytes, the state finished by a mix so that close paths
// spread over the table.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint64_t PackageTree::keyOf(std::string_view path) {
  uint64_t h = kFnvOffset;
  for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return finish(h);
}

uint64_t PackageTree::prefixes(std::string_view path, std::vector<Prefix>& out) {
  out.clear();
  uint64_t h = kFnvOffset;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i > 0) out.push_back({i, finish(h)});
    h = (h ^ static_cast<unsigned char>(path[i])) * kFnvPrime;
  }
  return finish(h);
}

std::optional<PackageTree::Node> PackageTree::Nodes::find(uint64_t key) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  const uint64_t k = key & ~uint64_t{3};
  for (size_t i = static_cast<size_t>(key >> 2) & mask;; i = (i + 1) & mask) {
    const uint64_t e = slots_[i];
    if (e == 0) return std::nullopt;
    if ((e & ~uint64_t{3}) == k) return static_cast<Node>((e & 3) - 1);
  }
}

std::pair<PackageTree::Node, bool> PackageTree::Nodes::tryPut(uint64_t key, Node node) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  const uint64_t k = key & ~uint64_t{3};
  for (size_t i = static_cast<size_t>(key >> 2) & mask;; i = (i + 1) & mask) {
    const uint64_t e = slots_[i];
    if (e == 0) {
      slots_[i] = entryOf(key, node);
      ++used_;
      return {node, true};
    }
    if ((e & ~uint64_t{3}) == k) return {static_cast<Node>((e & 3) - 1), false};
  }
}

void PackageTree::Nodes::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t e : old) {
    if (e == 0) continue;
    size_t i = static_cast<size_t>(e >> 2) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

std::optional<PackageTree::Node> PackageTree::find(std::string_view path) const { return nodes_.find(keyOf(path)); }

PackageTree::Clash PackageTree::throughPrefixes(std::string_view path, const std::vector<Prefix>& above) const {
  for (const Prefix& p : above) {
    auto n = nodes_.find(p.key);
    if (!n) break;  // a missing folder has nothing below it either
    if (*n == Node::kLink) return {Clash::Kind::kThroughLink, std::string(path.substr(0, p.end))};
    if (*n == Node::kFile) return {Clash::Kind::kThroughFile, std::string(path.substr(0, p.end))};
  }
  return {};
}

PackageTree::Clash PackageTree::through(std::string_view path) const {
  std::vector<Prefix> above;
  prefixes(path, above);
  return throughPrefixes(path, above);
}

PackageTree::Clash PackageTree::add(std::string_view path, Node node) {
  std::vector<Prefix>& above = scratch_;
  const uint64_t key = prefixes(path, above);
  if (Clash c = throughPrefixes(path, above); c.kind != Clash::Kind::kNone) return c;
  auto [there, fresh] = nodes_.tryPut(key, node);
  if (!fresh) {
    if (there == Node::kDir && node == Node::kDir) return {};
    return {Clash::Kind::kDuplicate, std::string(path)};
  }
  for (auto p = above.rbegin(); p != above.rend(); ++p) {
    if (!nodes_.tryPut(p->key, Node::kDir).second) break;
  }
  return {};
}

std::string_view archiveKindWord(const std::string& packagePath) {
  using unpack::detail::Family;
  auto kind = unpack::detail::archiveKindOf(packagePath);
  if (kind && kind->family == Family::kZip) return "zip";
  if (kind && kind->family == Family::kRar) return "rar";
  // Also the answer when the kind is not recognised.
  return "tar";
}

// --- a staged folder as entries ------------------------------------------

namespace {

class StagedEntries : public unpack::EntryReader {
 public:
  StagedEntries(std::string top, const StagedModes& modes) : top_(std::move(top)), modes_(modes) {}

  base::Status start() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::sysError("open", top_, errno);
    return push(base::Fd(fd), "");
  }

  base::Result<std::optional<ArchiveEntry>> next() override {
    data_.reset();
    while (!stack_.empty()) {
      Level& l = stack_.back();
      if (l.next >= l.names.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string name = l.names[l.next++];
      const std::string rel = l.rel.empty() ? name : l.rel + "/" + name;
      const std::string host = top_ + "/" + rel;
      if (rel == ".pkginfo") continue;
      struct stat st;
      if (::fstatat(l.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::sysError("stat", host, errno);
      ArchiveEntry e;
      e.name = rel;
      e.mode = static_cast<uint32_t>(st.st_mode) & 07777;
      if (auto m = modes_.find(rel); m != modes_.end()) {
        e.mode = m->second.mode;
        e.uid = m->second.uid;
        e.gid = m->second.gid;
        e.owner = m->second.owner;
        e.mtime = m->second.mtime;
        e.special = m->second.special;
      }
      if (S_ISDIR(st.st_mode)) {
        e.type = ArchiveEntry::Type::kDir;
        int fd = ::openat(l.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::sysError("open", host, errno);
        if (auto s = push(base::Fd(fd), rel); !s) return s.error();
      } else if (S_ISLNK(st.st_mode)) {
        e.type = ArchiveEntry::Type::kSymlink;
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(l.fd.get(), name.c_str(), target.data(), target.size());
        if (n < 0) return base::sysError("readlink", host, errno);
        target.resize(static_cast<size_t>(n));
        e.linkName = std::move(target);
      } else {
        e.type = ArchiveEntry::Type::kFile;
        int fd = ::openat(l.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return base::sysError("open", host, errno);
        data_.reset(fd);
        dataPath_ = host;
      }
      return std::optional<ArchiveEntry>(std::move(e));
    }
    return std::optional<ArchiveEntry>();
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (!data_.valid()) return size_t{0};
    return base::readSome(data_.get(), buf, n, dataPath_);
  }

 private:
  struct Level {
    base::Fd fd;
    std::string rel;
    std::vector<std::string> names;
    // Index of the first name not yet given; the level is popped once it reaches names.size().
    size_t next = 0;
  };

  base::Status push(base::Fd fd, std::string rel) {
    auto entries = base::readDirSortedAt(fd.get(), rel.empty() ? top_ : top_ + "/" + rel);
    if (!entries) return entries.error();
    // fd and rel are moved from here, so the folder had to be read before this line.
    Level l{std::move(fd), std::move(rel), {}, 0};
    for (auto& e : *entries) l.names.push_back(std::move(e.name));
    stack_.push_back(std::move(l));
    return {};
  }

  std::string top_;
  const StagedModes& modes_;
  std::vector<Level> stack_;
  base::Fd data_;
  std::string dataPath_;
};

base::Status writeAllData(int fd, unpack::EntryReader& r, const std::string& path) {
  constexpr size_t kBuf = 256 * 1024;
  // Left uninitialised, which saves clearing 256 KiB for each file.
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  return unpack::writeWithHoles(fd, path, r, &r, buf.get(), kBuf);
}

}  // namespace

base::Result<std::unique_ptr<unpack::EntryReader>> stagedEntries(const std::string& dir, const StagedModes& modes) {
  auto r = std::make_unique<StagedEntries>(dir, modes);
  // Opens and reads the top folder now, so a missing or unreadable one fails here and not at the
  // first next().
  if (auto st = r->start(); !st) return st.error();
  return std::unique_ptr<unpack::EntryReader>(std::move(r));
}

base::Status stageEntries(unpack::EntryReader& r, const ArchiveEntry* first, const std::string& dir,
                          std::string_view kind, StagedModes& modes) {
  auto fs = RootFs::open(dir);
  if (!fs) return fs.error();
  const std::string context = "reading file in " + std::string(kind) + " archive";
  PackageTree tree;
  std::optional<ArchiveEntry> cur;
  if (first != nullptr) cur = *first;
  for (;;) {
    if (!cur) {
      auto e = r.next();
      if (!e) return e.error();
      if (!e->has_value()) return {};
      cur = std::move(**e);
    }
    ArchiveEntry e = std::move(*cur);
    cur.reset();
    const std::string c = entryPath(e.name);
    if (c.empty()) continue;
    const std::string host = dir + "/" + c;
    using T = ArchiveEntry::Type;
    PackageTree::Node node = e.type == T::kDir       ? PackageTree::Node::kDir
                             : e.type == T::kSymlink ? PackageTree::Node::kLink
                                                     : PackageTree::Node::kFile;
    PackageTree::Clash clash = tree.add(c, node);
    if (clash.kind == PackageTree::Clash::Kind::kDuplicate)
      return base::Error(context + ": file already exists: " + host);
    // Nothing is placed through a link or below a file of the package.
    if (clash.kind != PackageTree::Clash::Kind::kNone) continue;
    // Staged files are private: modes, owners and times travel separately.
    const StagedMeta meta{e.mode, e.uid, e.gid, e.owner, e.mtime, e.special};
    if (e.type == T::kDir) {
      auto d = fs->makeDirs(c, 0700, nullptr);
      if (!d) return base::wrap(context, base::wrap(host + ": making directory", d.error()));
      modes[c] = meta;
      continue;
    }
    auto parent = fs->makeDirs(dirPart(c), 0700, nullptr);
    if (!parent) return base::wrap(context, base::wrap(host + ": making directory for file", parent.error()));
    const std::string last(lastPart(c));
    if (e.type == T::kSymlink) {
      modes[c] = meta;
      if (::symlinkat(e.linkName.c_str(), parent->get(), last.c_str()) != 0)
        return base::wrap(context, base::wrap(host + ": making symbolic link for",
                                              base::sysError2("symlink", e.linkName, host, errno)));
      continue;
    }
    if (e.type == T::kHardLink) {
      // Only an earlier entry is on disk: a link to itself finds no file.
      const std::string old = entryPath(e.linkName);
      auto n = old.empty() ? std::nullopt : tree.find(old);
      int err = ENOENT;
      if (n && *n != PackageTree::Node::kDir) {
        base::Fd oldDir(fs->openRaw(dirPart(old), O_PATH | O_DIRECTORY));
        if (oldDir.valid() &&
            ::linkat(oldDir.get(), std::string(lastPart(old)).c_str(), parent->get(), last.c_str(), 0) == 0) {
          if (auto m = modes.find(old); m != modes.end()) modes[c] = m->second;
          continue;
        }
        err = errno;
      }
      return base::wrap(context, base::wrap(host + ": making hard link for",
                                            base::sysError2("link", dir + "/" + old, host, err)));
    }
    int fd = ::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::wrap(context, base::wrap(host + ": creating new file", base::sysError("open", host, errno)));
    base::Fd out(fd);
    if (auto st = writeAllData(fd, r, host); !st) return base::wrap(context, base::wrap(host + ": writing file", st.error()));
    modes[c] = meta;
  }
}

}  // namespace pkg::installer::detail

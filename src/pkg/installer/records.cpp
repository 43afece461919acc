#include "pkg/installer/detail/records.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

Records::Records(const RootFs& fs, int dbFd) : dbFd_(dbFd), dbHost_(fs.host(kDbRel)) {}

std::string Records::recordHost(std::string_view name) const {
  return base::path::join({dbHost_, name, packager::kRecordName});
}

base::Result<packager::PkgInfo> Records::read(const std::string& name, const packager::RecordParts& keep) const {
  const std::string path = recordHost(name);
  // Mostly the record is there as a plain file: one open, no link on the
  // way. Anything else is told apart below, with its own message.
  {
    const std::string rel = name + "/" + std::string(packager::kRecordName);
    struct open_how how {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    base::Fd fd(static_cast<int>(::syscall(SYS_openat2, dbFd_, rel.c_str(), &how, sizeof how)));
    if (fd.valid()) {
      auto text = packager::readRecordOpened(fd.get(), path);
      if (!text) return text.error();
      return packager::decodePkgInfo(*text, keep);
    }
  }
  // The package's folder itself: a link standing in the database is no folder of it.
  base::Fd dir(::openat(dbFd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::sysError("open", path, errno == ELOOP ? ENOTDIR : errno);
  return packager::readPkgInfoAt(dir.get(), std::string(packager::kRecordName), path, keep);
}

base::Status Records::forEachOther(std::string_view except, const Visit& visit, const packager::RecordParts& keep) const {
  auto entries = base::readDirSortedAt(dbFd_, dbHost_);
  if (!entries) return base::wrap("failed to read package database", entries.error());
  for (const auto& e : *entries) {
    if (!e.isDir || e.name == except) continue;
    auto info = read(e.name, keep);
    if (!info) {
      // A folder without a record lists nothing; any other failure hides
      // what the package owns, and guessing could delete its files.
      if (info.error().code() == ENOENT) continue;
      return base::wrap("failed to read package database", base::wrap("record of " + e.name, info.error()));
    }
    if (auto st = visit(e.name, *info); !st) return st;
  }
  return {};
}

base::Result<DatabaseDirs> Records::folders() const {
  DatabaseDirs dirs;
  struct stat st;
  if (::fstat(dbFd_, &st) == 0) dirs.add(st);
  auto entries = base::readDirSortedAt(dbFd_, dbHost_);
  if (!entries) return base::wrap("failed to read package database", entries.error());
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    if (::fstatat(dbFd_, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) dirs.add(st);
  }
  return dirs;
}

base::Status findOtherOwners(const Records& db, std::string_view except, const LocatedPaths& ours, Folders& folders,
                             const std::function<void(size_t i, const std::string& owner)>& found) {
  if (ours.paths.empty()) return {};
  // Most shared paths are spelled alike; only a path whose last element one
  // of ours has can reach one of ours another way (lib64 and lib, say).
  // Made when the first other record is read: mostly there is none.
  std::unordered_map<std::string_view, size_t> byText;
  std::unordered_set<std::string_view> names;
  auto texts = [&] {
    if (!byText.empty()) return;
    byText.reserve(ours.paths.size());
    for (size_t i = 0; i < ours.paths.size(); ++i) {
      byText.emplace(ours.paths[i], i);
      names.insert(lastPart(ours.paths[i]));
    }
  };
  std::unordered_map<std::string, size_t> byPlace;  // made when first needed
  std::unordered_set<std::string> ourFolders;
  auto places = [&] {
    if (!byPlace.empty() || !ourFolders.empty()) return;
    for (size_t i = 0; i < ours.paths.size(); ++i) {
      const Folder& f = *ours.folderOf[i];
      if (f.err != 0) continue;
      byPlace.emplace(f.placeKey(lastPart(ours.paths[i])), i);
      ourFolders.insert(f.placeKey(""));
    }
  };
  // A file of another record can be one of a few of ours only if its text
  // holds one of their last elements: the others are not even kept.
  constexpr size_t kFew = 16;
  std::vector<std::string_view> lastElements;
  packager::RecordParts keep{.dependencies = false};
  if (ours.paths.size() <= kFew) {
    for (std::string_view p : ours.paths) {
      std::string_view name = lastPart(p);
      if (std::find(lastElements.begin(), lastElements.end(), name) == lastElements.end()) lastElements.push_back(name);
    }
    keep.keepFile = [&](std::string_view entry) {
      for (std::string_view n : lastElements)
        if (entry.find(n) != std::string_view::npos) return true;
      return false;
    };
  }
  return db.forEachOther(except, [&](const std::string& owner, const packager::PkgInfo& info) -> base::Status {
    texts();
    std::string cleaned;
    for (const auto& entry : info.Files) {
      std::string_view rel = entry;
      if (!packager::isCleanRecordPath(entry)) {
        auto r = packager::recordPath(entry);
        if (!r) continue;  // lands nowhere, so it is none of ours
        cleaned = std::move(*r);
        rel = cleaned;
      }
      if (auto it = byText.find(rel); it != byText.end()) {
        found(it->second, owner);
        continue;
      }
      const std::string_view name = lastPart(rel);
      if (!names.count(name)) continue;
      places();
      const Folder& f = folders.get(dirPart(rel));
      if (f.err != 0 || !ourFolders.count(f.placeKey(""))) continue;
      if (auto it = byPlace.find(f.placeKey(name)); it != byPlace.end()) found(it->second, owner);
    }
    return {};
  }, keep);
}

}  // namespace pkg::installer::detail

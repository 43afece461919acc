#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/listing.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/package.h"
#include "pkg/installer/detail/records.h"
#include "pkg/installer/detail/removal.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/installer/detail/transaction.h"
#include "pkg/installer/query.h"
#include "pkg/packager/contract.h"

namespace pkg::installer {

namespace {

using detail::RootFs;

// The place of rel, or the text alone when its folder is not there.
std::string placeOf(detail::Folders& folders, std::string_view rel) {
  const detail::Folder& f = folders.get(detail::dirPart(rel));
  if (f.err != 0) return "\n" + std::string(rel);
  return f.placeKey(detail::lastPart(rel));
}

}  // namespace

base::Result<Conflicts> FindConflicts(const std::string& rootDir, const std::string& packagePath) {
  auto p = detail::openPackage(packagePath);
  if (!p) return p.error();
  Conflicts c;
  c.info = (*p)->info;
  const std::string root = rootDir.empty() ? "." : base::path::clean(rootDir);
  {
    // Only the package is read here; the root is named in messages alone.
    detail::Transaction t(root, c.info, (*p)->stagingPath, (*p)->kind, /*record=*/true);
    if (auto st = t.checkPackage(*(*p)->payload); !st) {
      c.refusal = st.error();
      return c;
    }
  }
  auto fs = RootFs::open(root);
  if (!fs) {
    // Install makes a missing root: nothing is there, nothing installed.
    struct stat st;
    if (::stat(root.c_str(), &st) == 0 || errno != ENOENT) return fs.error();
    c.missing = c.info.Dependencies;
    return c;
  }
  base::Fd db(fs->openRaw(detail::kDbRel, O_RDONLY | O_DIRECTORY));
  if (!db.valid() && errno != ENOENT)
    return base::wrap("failed to read package database", base::sysError("open", fs->host(detail::kDbRel), errno));

  std::unordered_set<std::string> installed;
  if (db.valid()) {
    auto entries = base::readDirSortedAt(db.get(), fs->host(detail::kDbRel));
    if (!entries) return base::wrap("failed to read package database", entries.error());
    for (auto& e : *entries)
      if (e.isDir) installed.insert(std::move(e.name));
  }
  for (const auto& d : c.info.Dependencies)
    if (!installed.count(d)) c.missing.push_back(d);

  detail::Listing listing = detail::checkListing(c.info.Files);
  // Nothing is changed here: first identities serve every look.
  detail::Folders folders(*fs, detail::Folders::Hold::kLast);
  // Each place once: a record path matching one spelling by text is not
  // tried against another spelling of the same place.
  detail::LocatedPaths ours;
  std::vector<size_t> oursOf(listing.slots.size());
  std::unordered_map<std::string, size_t> byPlace;
  for (size_t i = 0; i < listing.slots.size(); ++i) {
    const auto& s = listing.slots[i];
    auto [it, fresh] = byPlace.emplace(placeOf(folders, s.path), ours.paths.size());
    if (fresh) {
      ours.paths.push_back(s.path);
      ours.folderOf.push_back(&folders.get(s.dirRel()));
    }
    oursOf[i] = it->second;
  }
  std::vector<std::vector<std::string>> owners(ours.paths.size());
  std::optional<packager::PkgInfo> old;
  if (db.valid()) {
    detail::Records records(*fs, db.get());
    auto st = detail::findOtherOwners(records, c.info.Name, ours, folders, [&](size_t i, const std::string& owner) {
      if (owners[i].empty() || owners[i].back() != owner) owners[i].push_back(owner);
    });
    if (!st) return st.error();
    if (installed.count(c.info.Name)) {
      auto rec = records.read(c.info.Name);
      if (!rec && rec.error().code() != ENOENT)
        return base::wrap("failed to read package database", base::wrap("record of " + c.info.Name, rec.error()));
      if (rec) old = std::move(*rec);
    }
    if (old) {
      auto orphans = detail::OldFiles::find(*fs, records, c.info.Name, listing);
      if (!orphans) return orphans.error();
      // One reached through a link as one of the new files stays, as install keeps it.
      std::unordered_set<std::string> fresh;
      for (const auto& s : listing.slots) fresh.insert(placeOf(folders, s.path));
      for (auto& path : orphans->journalPaths())
        if (!fresh.count(placeOf(folders, path))) c.removed.push_back(std::move(path));
    }
  }
  // What the old record lists, by place: replacing it is the upgrade's own business.
  std::unordered_set<std::string> oldPlaces;
  if (old) {
    for (const auto& f : old->Files)
      if (auto rel = packager::recordPath(f)) oldPlaces.insert(placeOf(folders, *rel));
  }
  for (size_t k = 0; k < listing.slots.size(); ++k) {
    const detail::Slot& s = listing.slots[k];
    const std::string path(s.path);
    const std::vector<std::string>& others = owners[oursOf[k]];
    for (const auto& o : others) c.owned.emplace_back(path, o);
    const detail::Folder& f = folders.get(s.dirRel());
    struct stat st;
    if (f.err != 0) {
      if (f.err == ENOTDIR) c.folders.push_back(path);
      continue;
    }
    if (::fstatat(f.dirFd(), std::string(s.name()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      c.folders.push_back(path);
      continue;
    }
    if (others.empty() && !oldPlaces.count(placeOf(folders, path))) c.unowned.push_back(path);
  }
  return c;
}

}  // namespace pkg::installer

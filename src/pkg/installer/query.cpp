#include "pkg/installer/query.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/lock.h"
#include "pkg/installer/detail/records.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/packager/contract.h"

namespace pkg::installer {

namespace {

using detail::RootFs;

// The root and its database folder (an invalid Fd when there is none): a
// root that cannot be opened is an error, unlike for list, since every
// answer would be a guess.
struct Opened {
  RootFs fs;
  base::Fd db;
};

base::Result<Opened> openDatabase(const std::string& rootDir) {
  auto fs = RootFs::open(rootDir.empty() ? "." : base::path::clean(rootDir));
  if (!fs) return fs.error();
  base::Fd db(fs->openRaw(detail::kDbRel, O_RDONLY | O_DIRECTORY));
  if (!db.valid() && errno != ENOENT)
    return base::wrap("failed to read package database", base::sysError("open", fs->host(detail::kDbRel), errno));
  return Opened{std::move(*fs), std::move(db)};
}

// The installed names: the database's folders, as ListInstalled counts them.
base::Result<std::unordered_set<std::string>> installedNames(const Opened& o) {
  std::unordered_set<std::string> names;
  if (!o.db.valid()) return names;
  auto entries = base::readDirSortedAt(o.db.get(), o.fs.host(detail::kDbRel));
  if (!entries) return base::wrap("failed to read package database", entries.error());
  for (auto& e : *entries)
    if (e.isDir) names.insert(std::move(e.name));
  return names;
}

// What stands at rel now, its last element not followed: nothing when it
// is a file or a link, else what is wrong.
std::optional<std::string> presence(detail::Folders& folders, const std::string& rel) {
  const detail::Folder& f = folders.get(detail::dirPart(rel));
  int err = f.err;
  struct stat st;
  if (err == 0 && ::fstatat(f.dirFd(), std::string(detail::lastPart(rel)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    err = errno;
  if (err == 0) {
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
    return std::string(S_ISDIR(st.st_mode) ? "a folder stands where a file was recorded" : "neither a file nor a link");
  }
  // A folder on the way that is a file, or gone, means the path is gone.
  if (err == ENOENT || err == ENOTDIR) return std::string("missing");
  return base::sysError("stat", folders.fs().host(rel), err).message();
}

}  // namespace

base::Result<std::vector<PathOwners>> FindOwners(const std::string& rootDir, const std::vector<std::string>& paths) {
  std::vector<PathOwners> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto rel = packager::recordPath(paths[i]);
    out[i].valid = rel.ok();
    out[i].path = rel ? *rel : base::path::clean(paths[i]);
  }
  auto opened = openDatabase(rootDir);
  if (!opened) return opened.error();
  if (!opened->db.valid()) return out;

  // Each place once, however often and however spelled it was asked: a
  // record path matching one spelling by text is not tried against the
  // others, so they must not be asked apart.
  detail::Folders folders(opened->fs, detail::Folders::Hold::kNone);
  detail::LocatedPaths ours;
  std::vector<size_t> slot(paths.size(), SIZE_MAX);
  std::unordered_map<std::string, size_t> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!out[i].valid) continue;
    const std::string& rel = out[i].path;
    const detail::Folder& f = folders.get(detail::dirPart(rel));
    // A folder that is not there holds nothing: only the text can match.
    std::string key = f.err == 0 ? f.placeKey(detail::lastPart(rel)) : "\n" + rel;
    auto [it, fresh] = seen.emplace(std::move(key), ours.paths.size());
    if (fresh) {
      ours.paths.push_back(rel);
      ours.folderOf.push_back(&f);
    }
    slot[i] = it->second;
  }
  if (ours.paths.empty()) return out;
  std::vector<std::vector<std::string>> owners(ours.paths.size());
  detail::Records db(opened->fs, opened->db.get());
  // The walk goes package by package in name order, so a package listing
  // one place twice shows as the last owner already.
  auto st = detail::findOtherOwners(db, "", ours, folders, [&](size_t i, const std::string& owner) {
    if (owners[i].empty() || owners[i].back() != owner) owners[i].push_back(owner);
  });
  if (!st) return st.error();
  for (size_t i = 0; i < paths.size(); ++i)
    if (slot[i] != SIZE_MAX) out[i].owners = owners[slot[i]];
  return out;
}

base::Result<std::vector<std::string>> FindDependents(const std::string& rootDir, const std::string& name) {
  if (auto st = packager::checkPackageName(name); !st) return st.error();
  auto opened = openDatabase(rootDir);
  if (!opened) return opened.error();
  std::vector<std::string> out;
  if (!opened->db.valid()) return out;
  detail::Records db(opened->fs, opened->db.get());
  auto st = db.forEachOther(name, [&](const std::string& pkg, const packager::PkgInfo& info) -> base::Status {
    if (std::find(info.Dependencies.begin(), info.Dependencies.end(), name) != info.Dependencies.end())
      out.push_back(pkg);
    return {};
  }, packager::RecordParts{.files = false});
  if (!st) return st.error();
  return out;
}

base::Result<std::vector<Problem>> CheckPackages(const std::string& rootDir, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (auto st = packager::checkPackageName(n); !st) return st.error();
  auto opened = openDatabase(rootDir);
  if (!opened) return opened.error();
  auto installed = installedNames(*opened);
  if (!installed) return installed.error();

  std::vector<std::string> which = names;
  if (which.empty()) {
    which.assign(installed->begin(), installed->end());
    std::sort(which.begin(), which.end());
  }
  std::vector<Problem> problems;
  if (which.empty()) return problems;
  if (!opened->db.valid())
    return base::wrap("package not found", base::sysError("open", opened->fs.host(std::string(detail::kDbRel) + "/" +
                                                                                   which[0] + "/.pkginfo"),
                                                           ENOENT));
  detail::Records db(opened->fs, opened->db.get());
  detail::Folders folders(opened->fs, detail::Folders::Hold::kLast, detail::Folders::Again::kFresh);
  for (const auto& name : which) {
    auto info = db.read(name);
    if (!info) {
      if (!installed->count(name)) return base::wrap("package not found", info.error());
      // A folder without a record is installed as far as dependencies go,
      // but nothing says what it holds.
      if (info.error().code() == ENOENT) {
        problems.push_back({name, "", "no record"});
        continue;
      }
      return base::wrap("failed to read package database", base::wrap("record of " + name, info.error()));
    }
    std::unordered_set<std::string> done;
    for (const auto& entry : info->Files) {
      auto rel = packager::recordPath(entry);
      if (!rel) {
        problems.push_back({name, "", rel.error().message()});
        continue;
      }
      if (!done.insert(*rel).second) continue;
      if (auto wrong = presence(folders, *rel)) problems.push_back({name, *rel, *wrong});
    }
    for (const auto& dep : info->Dependencies)
      if (!installed->count(dep)) problems.push_back({name, "", "dependency not installed: " + dep});
  }
  return problems;
}

}  // namespace pkg::installer

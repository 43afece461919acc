#include <sys/stat.h>

#include "base/path.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/formats/rar.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

namespace {

using formats::RarEntry;

// Places one entry; a refusal by the containment test is logged, not failed.
base::Status placeEntry(Destination& dest, const RarEntry& e, base::Reader& data) {
  bool allowed = dest.contains(e.name);
  if (allowed && e.type == RarEntry::Type::kHardLink) allowed = dest.contains(e.linkName);
  if (!allowed) {
    logSkipped("rar", illegalPath(e.name));
    return {};
  }
  const std::string path = dest.pathOf(e.name);
  if (e.type == RarEntry::Type::kDir) {
    dest.noteDirTime(e.name, e.mtime);
    if (auto st = makeDirectory(path, e.mode); !st) return base::wrap("making directories", st.error());
    dest.noteDir(e.name);
    return {};
  }
  if (e.type == RarEntry::Type::kHardLink && linksToItself(path, dest.pathOf(e.linkName))) return {};
  if (auto st = checkAbsent(path); !st) return st;
  if (auto st = dest.makeParents(e.name); !st)
    return base::wrap("making parent directories", base::wrap(base::path::dir(path) + ": making directory", st.error()));
  switch (e.type) {
    case RarEntry::Type::kSymlink:
      return {};
    case RarEntry::Type::kHardLink:
      // A hard-link entry carries no data: link it to the earlier file.
      return makeHardLink(path, dest.pathOf(e.linkName));
    default:
      return writeRegularFile(path, e.mode, data, nullptr, e.mtime);
  }
}

}  // namespace

base::Status unrar(const std::string& archivePath, const std::string& destDir) {
  struct stat before;
  const bool fresh = ::stat(destDir.c_str(), &before) != 0;
  if (auto st = prepareDestination(destDir); !st) return st;
  auto rar = formats::RarReader::open(archivePath);
  if (!rar) return base::wrap("opening rar archive for reading", rar.error());
  Destination dest(destDir, fresh);
  for (;;) {
    auto e = (*rar)->next();
    if (!e) return base::wrap("reading file in rar archive", e.error());
    if (!e->has_value()) {
      if (auto st = dest.setDirTimes(); !st) return base::wrap("reading file in rar archive", st.error());
      return {};
    }
    if (auto st = placeEntry(dest, **e, **rar); !st) return base::wrap("reading file in rar archive", st.error());
  }
}

}  // namespace pkg::unpack::detail

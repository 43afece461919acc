/*
 * Unpacks a rar archive entry by entry on the calling thread: each turn of the loop advances the
 * reader, then placeEntry takes that entry's data from the same reader, and directories are
 * finished only after the last entry.
 */
#include "pkg/unpack/extract.h"
#include "pkg/unpack/filepool.h"
#include "pkg/unpack/formats/rar.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

namespace {

constexpr Placement kRar{.family = "rar",
                         .symlinks = false,
                         .dirContext = "making directories",
                         .parentsContext = "making parent directories"};

}  // namespace

base::Status unrar(const std::string& archivePath, const std::string& destDir) {
  auto fresh = prepareDestination(destDir);
  if (!fresh) return fresh.error();
  auto rar = formats::RarReader::open(archivePath);
  if (!rar) return base::wrap("opening rar archive for reading", rar.error());
  Destination dest(destDir, *fresh);
  // One thread: the reader decodes each file as it is written.
  FilePool files(1);
  for (;;) {
    auto e = (*rar)->next();
    if (!e) return base::wrap("reading file in rar archive", e.error());
    if (!e->has_value()) {
      // An empty result, as opposed to an error, marks the end of the archive. The error returns
      // skip this step, so after a failure the directories keep the modes they were created with.
      if (auto st = dest.finishDirs(); !st) return base::wrap("reading file in rar archive", st.error());
      return {};
    }
    EntryData data{.reader = rar->get()};
    if (auto st = placeEntry(dest, files, rarEntry(**e), data, kRar); !st)
      return base::wrap("reading file in rar archive", st.error());
  }
}

}  // namespace pkg::unpack::detail

#include <memory>

#include "base/fs.h"
#include "base/workers.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/filepool.h"
#include "pkg/unpack/formats/tar.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

namespace {

constexpr Placement kTar{.family = "tar"};

class TarHoles : public HoleSource {
 public:
  explicit TarHoles(formats::TarReader& r) : r_(r) {}
  int64_t holeAhead() override { return r_.holeAhead(); }
  void skipHole(int64_t n) override { r_.skipHole(n); }

 private:
  formats::TarReader& r_;
};

// xz's threads decode on every CPU they may use and leave none to spare on
// two: writer threads there only take turns with them (and hold buffers
// meanwhile), so the files are written on this thread. bzip2's blocks do
// the same, yet measured no faster with one writer.
size_t writersFor(LayerOpen layer, size_t requested) {
  if (requested == 0 && layer == codecs::openXz && base::workerCount(3) <= 2) return 1;
  return writerThreads(requested);
}

}  // namespace

base::Status untar(const std::string& archivePath, const std::string& destDir, LayerOpen layer, size_t writers) {
  auto fresh = prepareDestination(destDir);
  if (!fresh) return fresh.error();
  auto fd = base::openRead(archivePath);
  if (!fd) return base::wrap("opening source archive", fd.error());
  auto opened = tarStream(std::make_unique<base::FdReader>(fd->get(), archivePath), layer);
  if (!opened) return opened.error();
  codecs::ReaderPtr stream = std::move(*opened);
  formats::TarReader tar(*stream);
  TarHoles holes(tar);
  Destination dest(destDir, *fresh);
  // Declared last: its writers finish before the reader and stream go.
  FilePool files(writersFor(layer, writers));
  auto fail = [&](const base::Error& own) { return base::wrap("reading file in tar archive", files.firstOf(own)); };
  for (;;) {
    if (files.failed()) return fail(files.finish().error());
    auto e = tar.next();
    if (!e) return fail(e.error());
    if (!e->has_value()) {
      if (layer != nullptr) {
        if (auto st = drainLayer(*stream); !st) return fail(st.error());
      }
      if (auto st = files.finish(); !st) return fail(st.error());
      if (auto st = dest.finishDirs(); !st) return fail(st.error());
      return {};
    }
    auto entry = tarEntry(**e);
    if (!entry) {
      if (auto st = refuseEntry(dest, files, (*e)->name, kTar, entry.error()); !st) return fail(st.error());
      continue;
    }
    if (!entry->has_value()) continue;
    EntryData data{.reader = &tar, .holes = &holes};
    if (auto st = placeEntry(dest, files, **entry, data, kTar); !st) return fail(st.error());
  }
}

}  // namespace pkg::unpack::detail

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "base/fs.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/filepool.h"
#include "pkg/unpack/formats/tar.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

namespace {

using formats::TarEntry;
namespace tt = formats::tartype;

class TarHoles : public HoleSource {
 public:
  explicit TarHoles(formats::TarReader& r) : r_(r) {}
  int64_t holeAhead() override { return r_.holeAhead(); }
  void skipHole(int64_t n) override { r_.skipHole(n); }

 private:
  formats::TarReader& r_;
};

// Places one entry; a refusal by the containment test is logged, not failed.
base::Status placeEntry(Destination& dest, FilePool& files, const TarEntry& e, formats::TarReader& data) {
  // Every test below looks at the disk: files in flight there must have landed.
  const std::string path = dest.pathOf(e.name);
  if (auto st = files.settle(path); !st) return st;
  if (e.type == tt::kHardLink) {
    if (auto st = files.settle(dest.pathOf(e.linkName)); !st) return st;
  }
  bool allowed = dest.contains(e.name);
  if (allowed && e.type == tt::kHardLink) allowed = dest.contains(e.linkName);
  if (allowed && e.type == tt::kSymlink) allowed = e.linkName.find('\0') == std::string::npos;
  if (!allowed) {
    // Nothing after an earlier failure shows, this line included.
    if (auto st = files.finish(); !st) return st;
    logSkipped("tar", illegalPath(e.name));
    return {};
  }
  if (e.type == tt::kDir) {
    dest.noteDirTime(e.name, e.mtime);
    if (auto st = makeDirectory(path, e.mode); !st) return st;
    dest.noteDir(e.name);
    return {};
  }
  if (e.type == tt::kHardLink && linksToItself(path, dest.pathOf(e.linkName))) return {};
  const bool regular = e.type == tt::kRegular || e.type == tt::kChar || e.type == tt::kBlock ||
                       e.type == tt::kFifo || e.type == tt::kGnuSparse;
  if (regular && files.threaded() && dest.parentKnown(e.name)) {
    // Nothing to make on the way: the writer's exclusive creation is the existence test.
    TarHoles holes(data);
    return files.write(path, e.mode, data, e.size, e.sparse ? &holes : nullptr, e.mtime, true);
  }
  if (auto st = checkAbsent(path); !st) return st;
  const bool makesSomething = e.type == tt::kRegular || e.type == tt::kChar || e.type == tt::kBlock ||
                              e.type == tt::kFifo || e.type == tt::kGnuSparse || e.type == tt::kSymlink ||
                              e.type == tt::kHardLink;
  if (makesSomething) {
    if (auto st = dest.makeParents(e.name); !st) return base::wrap(path + ": making directory for file", st.error());
  }
  switch (e.type) {
    case tt::kRegular:
    case tt::kChar:
    case tt::kBlock:
    case tt::kFifo:
    case tt::kGnuSparse: {
      TarHoles holes(data);
      return files.write(path, e.mode, data, e.size, e.sparse ? &holes : nullptr, e.mtime, false);
    }
    case tt::kSymlink:
      return makeSymlink(path, e.linkName, e.mtime);
    case tt::kHardLink:
      return makeHardLink(path, dest.pathOf(e.linkName));
    case tt::kPaxGlobal:
      return {};
    default:
      return base::Error(e.name + ": unknown type flag: " + std::string(1, e.type));
  }
}

// Reads a layer to its end, where it verifies its stream (gzip's CRC-32 and
// length, the xz check, the zstd checksum): the tar's end blocks come first.
base::Status drainLayer(base::Reader& stream) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto k = stream.read(buf.data(), buf.size());
    if (!k) return k.error();
    if (*k == 0) return {};
  }
}

}  // namespace

base::Status untar(const std::string& archivePath, const std::string& destDir, LayerOpen layer, size_t writers) {
  struct stat before;
  const bool fresh = ::stat(destDir.c_str(), &before) != 0;
  if (auto st = prepareDestination(destDir); !st) return st;
  auto fd = base::openRead(archivePath);
  if (!fd) return base::wrap("opening source archive", fd.error());
  codecs::ReaderPtr stream = std::make_unique<base::FdReader>(fd->get(), archivePath);
  if (layer != nullptr) {
    auto wrapped = layer(std::move(stream));
    if (!wrapped)
      return base::wrap("opening tar archive for reading", base::wrap("wrapping file reader", wrapped.error()));
    stream = std::move(*wrapped);
  }
  formats::TarReader tar(*stream);
  Destination dest(destDir, fresh);
  // Declared last: its writers finish before the reader and stream go.
  FilePool files(writerThreads(writers));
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
      if (auto st = dest.setDirTimes(); !st) return fail(st.error());
      return {};
    }
    if (auto st = placeEntry(dest, files, **e, tar); !st) return fail(st.error());
  }
}

}  // namespace pkg::unpack::detail

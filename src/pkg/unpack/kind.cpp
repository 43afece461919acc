/*
 * Decides from the end of a file name alone which archive family it is and which decompression
 * layer lies over it, by taking the first matching row of one table.
 */
#include "pkg/unpack/kind.h"

#include <string_view>

namespace pkg::unpack::detail {

namespace {

// kUnrecognized gives the same message as having no row at all, while kNotAnArchive names the
// stream's format.
enum class Handling { kUnpacked, kUnrecognized, kNotAnArchive };

struct Row {
  std::string_view endings[2];  // the second may be empty
  Handling handling;
  // Rows that are refused also carry a family, but archiveKindOf returns before reading it.
  Family family = Family::kTar;
  LayerOpen layer = nullptr;
  std::string_view stream = {};  // a single stream's name in its refusal
};

// In the order they are tested: ".tar.gz" before ".gz".
constexpr Row kRows[] = {
    {{".tar.br", ".tbr"}, Handling::kUnpacked, Family::kTar, codecs::openBrotli},
    {{".tar.bz2", ".tbz2"}, Handling::kUnpacked, Family::kTar, codecs::openBzip2},
    {{".tar.gz", ".tgz"}, Handling::kUnpacked, Family::kTar, codecs::openGzip},
    {{".tar.lz4", ".tlz4"}, Handling::kUnpacked, Family::kTar, codecs::openLz4},
    {{".tar.sz", ".tsz"}, Handling::kUnpacked, Family::kTar, codecs::openSnappy},
    {{".tar.xz", ".txz"}, Handling::kUnpacked, Family::kTar, codecs::openXz},
    {{".tar.zst"}, Handling::kUnpacked, Family::kTar, codecs::openZstd},
    {{".rar"}, Handling::kUnpacked, Family::kRar},
    {{".tar"}, Handling::kUnpacked, Family::kTar},
    {{".zip"}, Handling::kUnpacked, Family::kZip},
    {{".br"}, Handling::kUnrecognized},
    {{".gz"}, Handling::kNotAnArchive, Family::kTar, nullptr, "gzip"},
    {{".bz2"}, Handling::kNotAnArchive, Family::kTar, nullptr, "bzip2"},
    {{".lz4"}, Handling::kNotAnArchive, Family::kTar, nullptr, "lz4"},
    {{".sz"}, Handling::kNotAnArchive, Family::kTar, nullptr, "snappy"},
    {{".xz"}, Handling::kNotAnArchive, Family::kTar, nullptr, "xz"},
    {{".zst"}, Handling::kNotAnArchive, Family::kTar, nullptr, "zstd"},
};

// Case counts: "a.zip" matches and "a.ZIP" does not. The empty second ending must be passed over,
// since any string ends with the empty one. The pointer is into the constant table and stays
// valid.
const Row* rowOf(std::string_view p) {
  for (const Row& r : kRows)
    for (std::string_view e : r.endings)
      if (!e.empty() && p.ends_with(e)) return &r;
  return nullptr;
}

}  // namespace

base::Result<ArchiveKind> archiveKindOf(const std::string& archivePath) {
  const Row* r = rowOf(archivePath);
  if (r == nullptr || r->handling == Handling::kUnrecognized)
    return base::Error("format unrecognized by filename: " + archivePath);
  if (r->handling == Handling::kNotAnArchive)
    return base::Error("format specified by source filename is not an archive format: " + archivePath + " (" +
                       std::string(r->stream) + ")");
  // The layer is null for plain tar, zip and rar; "x.tgz" gives kTar with openGzip.
  return ArchiveKind{r->family, r->layer};
}

}  // namespace pkg::unpack::detail

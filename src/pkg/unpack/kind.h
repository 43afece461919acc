// The kind table: an archive's kind follows from the ending of its name.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::detail {

enum class Kind {
  kTarBrotli, kTarBzip2, kTarGzip, kTarLz4, kTarSnappy, kTarXz, kTarZstd,
  kRar, kTar, kZip,
  kBrotli, kGzip, kBzip2, kLz4, kSnappy, kXz, kZstd,
  kUnknown,
};

// The first row whose ending matches, compared byte for byte.
Kind kindOf(std::string_view archivePath);

// The identifier of a single-stream kind, as the not-an-archive message shows it.
std::string_view streamName(Kind k);

// A compression layer over the file, or none for a plain tar.
using LayerOpen = base::Result<codecs::ReaderPtr> (*)(codecs::ReaderPtr);

// What reading an archive takes: its family and, for a tar, the layer
// over it. One table, so a new layer is one row plus its codec.
enum class Family { kTar, kZip, kRar };
struct ArchiveKind {
  Family family;
  LayerOpen layer = nullptr;
};

// The archive kind of a path by its ending; a file that is no archive
// gives the refusal message ("format unrecognized by filename: ..." or
// "... is not an archive format: ... (KIND)").
base::Result<ArchiveKind> archiveKindOf(const std::string& archivePath);

}  // namespace pkg::unpack::detail

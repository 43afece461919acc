// The kind table: an archive's kind follows from the ending of its name.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::detail {

// A compression layer over the file, or none for a plain tar.
using LayerOpen = base::Result<codecs::ReaderPtr> (*)(codecs::ReaderPtr);

// What reading an archive takes: its family and, for a tar, the layer
// over it. One table, so a new layer is one row plus its codec.
enum class Family { kTar, kZip, kRar };
struct ArchiveKind {
  Family family;
  LayerOpen layer = nullptr;
};

// The archive kind of a path by its ending, the first row that matches
// byte for byte; a file that is no archive gives the refusal message
// ("format unrecognized by filename: ..." or "... is not an archive
// format: ... (KIND)").
base::Result<ArchiveKind> archiveKindOf(const std::string& archivePath);

}  // namespace pkg::unpack::detail

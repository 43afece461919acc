// The three archive families behind unpackArchive, and what they share
// with the package reader: each family's entry made into the one
// ArchiveEntry, and the end of a compressed layer.
#pragma once

#include <optional>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/entries.h"
#include "pkg/unpack/formats/rar.h"
#include "pkg/unpack/formats/tar.h"
#include "pkg/unpack/formats/zip.h"
#include "pkg/unpack/kind.h"

namespace pkg::unpack::detail {

// writers: as UnpackOptions::writers.
base::Status untar(const std::string& archivePath, const std::string& destDir, LayerOpen layer, size_t writers);
base::Status unzip(const std::string& archivePath, const std::string& destDir, size_t writers);
// The zip archive in the open file fd (path names it in messages), with the
// context both unzip and the package reader give its failures.
base::Result<formats::ZipArchive> openZipArchive(int fd, const std::string& path);

base::Status unrar(const std::string& archivePath, const std::string& destDir);

// A tar header's entry: devices and FIFOs become plain files, a pax global
// header gives nothing, and any other type fails with "NAME: unknown type
// flag: C".
base::Result<std::optional<ArchiveEntry>> tarEntry(const formats::TarEntry& t);
// A zip entry; a link's target is in its data (zipLinkTarget).
ArchiveEntry zipEntry(const formats::ZipEntry& z);
ArchiveEntry rarEntry(const formats::RarEntry& r);

// A zip link's whole data, at most 64 KiB, without leading and trailing
// white space (Unicode's); errors read "NAME: reading symlink target: ...".
base::Result<std::string> zipLinkTarget(const std::string& name, base::Reader& data);

// The stream a tar is read from: raw itself, or the layer over it. A layer
// that finds a bad stream header fails with "opening tar archive for
// reading: wrapping file reader: ...".
base::Result<codecs::ReaderPtr> tarStream(codecs::ReaderPtr raw, LayerOpen layer);

// Reads a layer to its end, where it verifies its stream (gzip's CRC-32 and
// length, the xz check, the zstd checksum): the tar's end blocks come first.
base::Status drainLayer(base::Reader& stream);

}  // namespace pkg::unpack::detail

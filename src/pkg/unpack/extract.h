// The three archive families behind unpackArchive.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/unpack/codecs/codecs.h"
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

}  // namespace pkg::unpack::detail

#include "pkg/unpack/unpack.h"

#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/kind.h"

namespace pkg::unpack {

base::Status unpackArchive(const std::string& archivePath, const std::string& destDir) {
  return unpackArchive(archivePath, destDir, UnpackOptions{});
}

base::Status unpackArchive(const std::string& archivePath, const std::string& destDir, const UnpackOptions& options) {
  using detail::Kind;
  const size_t w = options.writers;
  const Kind kind = detail::kindOf(archivePath);
  switch (kind) {
    case Kind::kTarBrotli: return detail::untar(archivePath, destDir, codecs::openBrotli, w);
    case Kind::kTarBzip2: return detail::untar(archivePath, destDir, codecs::openBzip2, w);
    case Kind::kTarGzip: return detail::untar(archivePath, destDir, codecs::openGzip, w);
    case Kind::kTarLz4: return detail::untar(archivePath, destDir, codecs::openLz4, w);
    case Kind::kTarSnappy: return detail::untar(archivePath, destDir, codecs::openSnappy, w);
    case Kind::kTarXz: return detail::untar(archivePath, destDir, codecs::openXz, w);
    case Kind::kTarZstd: return detail::untar(archivePath, destDir, codecs::openZstd, w);
    case Kind::kTar: return detail::untar(archivePath, destDir, nullptr, w);
    case Kind::kRar: return detail::unrar(archivePath, destDir);
    case Kind::kZip: return detail::unzip(archivePath, destDir, w);
    case Kind::kUnknown:
    case Kind::kBrotli:
      return base::Error("format unrecognized by filename: " + archivePath);
    default:
      return base::Error("format specified by source filename is not an archive format: " + archivePath + " (" +
                         std::string(detail::streamName(kind)) + ")");
  }
}

}  // namespace pkg::unpack

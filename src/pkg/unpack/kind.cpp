#include "pkg/unpack/kind.h"

#include <initializer_list>

namespace pkg::unpack::detail {

namespace {

struct Row {
  std::initializer_list<std::string_view> endings;
  Kind kind;
};

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

Kind kindOf(std::string_view p) {
  const Row rows[] = {
      {{".tar.br", ".tbr"}, Kind::kTarBrotli}, {{".tar.bz2", ".tbz2"}, Kind::kTarBzip2},
      {{".tar.gz", ".tgz"}, Kind::kTarGzip},   {{".tar.lz4", ".tlz4"}, Kind::kTarLz4},
      {{".tar.sz", ".tsz"}, Kind::kTarSnappy}, {{".tar.xz", ".txz"}, Kind::kTarXz},
      {{".tar.zst"}, Kind::kTarZstd},          {{".rar"}, Kind::kRar},
      {{".tar"}, Kind::kTar},                  {{".zip"}, Kind::kZip},
      {{".br"}, Kind::kBrotli},                {{".gz"}, Kind::kGzip},
      {{".bz2"}, Kind::kBzip2},                {{".lz4"}, Kind::kLz4},
      {{".sz"}, Kind::kSnappy},                {{".xz"}, Kind::kXz},
      {{".zst"}, Kind::kZstd},
  };
  for (const Row& r : rows)
    for (std::string_view e : r.endings)
      if (endsWith(p, e)) return r.kind;
  return Kind::kUnknown;
}

std::string_view streamName(Kind k) {
  switch (k) {
    case Kind::kGzip: return "gzip";
    case Kind::kBzip2: return "bzip2";
    case Kind::kLz4: return "lz4";
    case Kind::kSnappy: return "snappy";
    case Kind::kXz: return "xz";
    case Kind::kZstd: return "zstd";
    case Kind::kBrotli: return "brotli";
    default: return "";
  }
}

base::Result<ArchiveKind> archiveKindOf(const std::string& archivePath) {
  const Kind kind = kindOf(archivePath);
  switch (kind) {
    case Kind::kTarBrotli: return ArchiveKind{Family::kTar, codecs::openBrotli};
    case Kind::kTarBzip2: return ArchiveKind{Family::kTar, codecs::openBzip2};
    case Kind::kTarGzip: return ArchiveKind{Family::kTar, codecs::openGzip};
    case Kind::kTarLz4: return ArchiveKind{Family::kTar, codecs::openLz4};
    case Kind::kTarSnappy: return ArchiveKind{Family::kTar, codecs::openSnappy};
    case Kind::kTarXz: return ArchiveKind{Family::kTar, codecs::openXz};
    case Kind::kTarZstd: return ArchiveKind{Family::kTar, codecs::openZstd};
    case Kind::kTar: return ArchiveKind{Family::kTar, nullptr};
    case Kind::kRar: return ArchiveKind{Family::kRar, nullptr};
    case Kind::kZip: return ArchiveKind{Family::kZip, nullptr};
    case Kind::kUnknown:
    case Kind::kBrotli:
      return base::Error("format unrecognized by filename: " + archivePath);
    default:
      return base::Error("format specified by source filename is not an archive format: " + archivePath + " (" +
                         std::string(streamName(kind)) + ")");
  }
}

}  // namespace pkg::unpack::detail

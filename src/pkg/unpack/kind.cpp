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

}  // namespace pkg::unpack::detail

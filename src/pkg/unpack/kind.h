// The kind table: an archive's kind follows from the ending of its name.
#pragma once

#include <string_view>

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

}  // namespace pkg::unpack::detail

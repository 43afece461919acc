// Field decoding for tar headers: numbers (octal or base-256), strings cut
// at their first NUL, and pax extended records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pkg/unpack/formats/modtime.h"

namespace pkg::unpack::formats {

// A string field: its bytes up to the first NUL, or all of them.
std::string tarString(std::string_view field);

// A numeric field: octal digits after optional leading blanks, ending at
// the first NUL or blank (an empty or NUL-led field is 0), or base-256
// two's complement when the first byte has its high bit set.
base::Result<int64_t> tarNumber(std::string_view field);

// A non-negative decimal number as pax records and sparse maps write it.
base::Result<int64_t> tarDecimal(std::string_view text);

// A pax time record: decimal seconds, optionally negative, with an optional
// fraction of up to nine digits used (more are dropped). Nothing when the
// text is not such a number.
std::optional<ModTime> paxTime(std::string_view text);

// Records of a pax extended header, in order. Repeated
// GNU.sparse.offset/GNU.sparse.numbytes records (sparse 0.0) are gathered
// into one GNU.sparse.map record.
using PaxRecords = std::vector<std::pair<std::string, std::string>>;
base::Result<PaxRecords> parsePax(std::string_view data);

}  // namespace pkg::unpack::formats

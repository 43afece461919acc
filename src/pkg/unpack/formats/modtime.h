// An entry's modification time as its archive records it.
#pragma once

#include <cstdint>

namespace pkg::unpack::formats {

struct ModTime {
  int64_t sec = 0;    // seconds since 1970-01-01 UTC, negative before
  uint32_t nsec = 0;  // 0 to 999999999, added to sec
  bool set = false;   // false: the archive gives none
};

}  // namespace pkg::unpack::formats

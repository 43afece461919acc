// CRC-32C (Castagnoli), as the snappy framing format checks its chunks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pkg::unpack::codecs::detail {

uint32_t crc32c(const uint8_t* p, size_t n);
// The table-driven form, used where the CPU lacks SSE4.2.
uint32_t crc32cPortable(const uint8_t* p, size_t n);

}  // namespace pkg::unpack::codecs::detail

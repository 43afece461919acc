// The system-call loops every reader of descriptors shares: a read cut
// short by a signal is retried, and the error names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace base {

// read(2) of up to n bytes, retried when a signal interrupts it; 0 is the
// end. The error reads "read PATH: reason". With stopOnSignal, a signal a
// Guard recorded ends the wait instead, with interrupt::errorFor's error:
// for pipes and FIFOs, which may block for ever.
Result<size_t> readSome(int fd, void* buf, size_t n, const std::string& path, bool stopOnSignal = false);

// pread(2) of up to n bytes at off, retried likewise; 0 is the end of the file.
Result<size_t> preadSome(int fd, void* buf, size_t n, uint64_t off, const std::string& path);

// Little-endian loads of the on-disk formats.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

}  // namespace base

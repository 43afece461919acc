// The messages of the layers, in one form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace pkg::unpack::codecs::detail {

// "<codec>: <what>", the one form of a layer's own messages.
inline base::Error codecError(const char* codec, const std::string& what) {
  return base::Error(std::string(codec) + ": " + what);
}

// Whether the n bytes at got begin like the magic number.
inline bool isMagicPrefix(const uint8_t* got, size_t n, const char* magic, size_t magicLen) {
  for (size_t i = 0; i < n && i < magicLen; i++) {
    if (got[i] != uint8_t(magic[i])) return false;
  }
  return true;
}

// The message for a stream too short for its header: a cut-off start of
// the magic number is a truncation, anything else is no stream of this kind.
inline base::Error shortHeader(const char* codec, const uint8_t* got, size_t n, const char* magic,
                               size_t magicLen) {
  return codecError(codec, isMagicPrefix(got, n, magic, magicLen) ? "unexpected EOF" : "invalid header");
}

}  // namespace pkg::unpack::codecs::detail

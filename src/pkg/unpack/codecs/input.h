// Buffered access to the compressed bytes below a layer: decoders look at
// what is buffered, consume what they used and ask for more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace pkg::unpack::codecs::detail {

class Input {
 public:
  static constexpr size_t kDefaultCapacity = 128 * 1024;
  // Consumed bytes kept for unconsume(): a decoder may learn only at the end
  // of its stream that it took a few bytes too many.
  static constexpr size_t kRewind = 512;

  explicit Input(std::unique_ptr<base::Reader> inner, size_t capacity = kDefaultCapacity);

  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  // Gives back the last n consumed bytes (n <= kRewind); false when they
  // are no longer held.
  bool unconsume(size_t n) {
    if (n > pos_) return false;
    pos_ -= n;
    return true;
  }

  // Makes at least one byte available; false when the stream has ended.
  base::Result<bool> fill();
  // Makes at least n (<= capacity - kRewind) bytes available contiguously; false when
  // the stream ends first (whatever did arrive stays available).
  base::Result<bool> ensure(size_t n);
  // True when no byte is left, buffered or below.
  base::Result<bool> atEnd();
  // Drops n bytes, reading through them as needed; false when the stream
  // ends first.
  base::Result<bool> skip(uint64_t n);

 private:
  base::Status readMore();
  // Moves the unread bytes and up to kRewind consumed ones to the front.
  void compact();

  std::unique_ptr<base::Reader> inner_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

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

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace pkg::unpack::codecs::detail

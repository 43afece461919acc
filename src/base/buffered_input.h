// The one buffered input over a Reader, for every parser of a stream.
// Decoders look at what is buffered, consume what they used and ask for
// more (contiguously, with a little of what they consumed kept for giving
// back); copying readers read from it as from any Reader, and a read of a
// whole buffer or more goes straight to the reader below, so bulk data is
// copied once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/io.h"
#include "base/result.h"

namespace base {

class BufferedInput final : public Reader {
 public:
  static constexpr size_t kDefaultCapacity = 128 * 1024;
  // Consumed bytes kept for unconsume(): a decoder may learn only at the end
  // of its stream that it took a few bytes too many.
  static constexpr size_t kRewind = 512;

  // Owns the reader below.
  explicit BufferedInput(std::unique_ptr<Reader> inner, size_t capacity = kDefaultCapacity);
  // Borrows it: it must outlive this input.
  explicit BufferedInput(Reader& inner, size_t capacity = kDefaultCapacity);

  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  // Gives back the last n consumed bytes (n <= kRewind, none handed out by
  // read() before them); false when they are no longer held.
  bool unconsume(size_t n) {
    if (n > pos_) return false;
    pos_ -= n;
    return true;
  }

  // Makes at least one byte available; false when the stream has ended.
  Result<bool> fill();
  // Makes at least n (<= capacity - kRewind) bytes available contiguously;
  // false when the stream ends first (whatever did arrive stays available).
  Result<bool> ensure(size_t n);
  // True when no byte is left, buffered or below.
  Result<bool> atEnd();
  // Drops n bytes, reading through them as needed; false when the stream
  // ends first.
  Result<bool> skip(uint64_t n);

  // Copies up to n bytes, the buffered ones first; 0 at the end.
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Status readMore();
  // Moves the unread bytes and up to kRewind consumed ones to the front.
  void compact();

  std::unique_ptr<Reader> owned_;
  Reader& inner_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace base

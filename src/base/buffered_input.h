// The one buffered input over a Reader, for every parser of a stream.
// Decoders look at what is buffered, consume what they used and ask for
// more (contiguously, with a little of what they consumed kept for giving
// back); copying readers read from it as from any Reader, and a read of a
// whole buffer or more goes straight to the reader below, so bulk data is
// copied once. Over a LendingReader nothing is copied in: what is looked at
// is the lent view itself, and only the bytes that ensure() must join across
// two views, and the few kept for giving back, pass through the buffer.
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

  const uint8_t* data() const { return view_ + pos_; }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  // Gives back the last n consumed bytes (n <= kRewind, none handed out by
  // read() before them); false when they are no longer held.
  bool unconsume(size_t n) {
    if (n > pos_) return unconsumeAcross(n);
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
  bool lent() const { return view_ != buf_.get(); }
  Status readMore();
  // Moves the unread bytes and up to kRewind consumed ones to the front.
  void compact();
  // From a lender: the next view, the last kRewind consumed bytes kept.
  Status lendMore();
  // The view (all consumed) made the buffer's, keeping the last kRewind
  // consumed bytes at its front; what was unread stays unread.
  void keepInBuffer();
  Status ensureLent(size_t n);
  bool unconsumeAcross(size_t n);

  std::unique_ptr<Reader> owned_;
  Reader& inner_;
  LendingReader* lender_;  // inner_, when it lends
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  // What data() looks at: buf_, or a view lent by lender_.
  const uint8_t* view_;
  size_t pos_ = 0;
  size_t end_ = 0;
  // With a lent view: the consumed bytes before it, at buf_'s front.
  size_t held_ = 0;
  // With buf_ as the view: the lent bytes that follow it.
  const uint8_t* rest_ = nullptr;
  size_t restLen_ = 0;
  bool eof_ = false;
};

}  // namespace base

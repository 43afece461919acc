/*
 * Serves a stream from one fixed array: bytes from pos_ to end_ are unread, those before pos_ are
 * consumed, those from end_ to cap_ are free. The calls that need more input go through
 * readMore(), which appends at end_ and compacts first when that gains room. A read of zero bytes
 * sets eof_, after which the reader below is not asked again.
 */
#include "base/buffered_input.h"

#include <algorithm>
#include <cstring>

namespace base {

BufferedInput::BufferedInput(std::unique_ptr<Reader> inner, size_t capacity)
    : owned_(std::move(inner)), inner_(*owned_), buf_(new uint8_t[capacity]), cap_(capacity) {}

BufferedInput::BufferedInput(Reader& inner, size_t capacity)
    : inner_(inner), buf_(new uint8_t[capacity]), cap_(capacity) {}

void BufferedInput::compact() {
  // With pos_ 2000 and end_ 5000, 512 consumed bytes stay, everything moves down by 1488, and pos_
  // becomes 512 and end_ 3512.
  size_t keep = pos_ < kRewind ? pos_ : kRewind;
  size_t from = pos_ - keep;
  if (from == 0) return;
  std::memmove(buf_.get(), buf_.get() + from, end_ - from);
  end_ -= from;
  pos_ -= from;
}

Status BufferedInput::readMore() {
  if (pos_ == end_ || end_ == cap_) compact();
  auto n = inner_.read(reinterpret_cast<char*>(buf_.get() + end_), cap_ - end_);
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

Result<bool> BufferedInput::fill() {
  while (avail() == 0) {
    if (eof_) return false;
    if (auto s = readMore(); !s) return s.error();
  }
  return true;
}

Result<bool> BufferedInput::ensure(size_t n) {
  if (avail() >= n) return true;
  // Compacting leaves pos_ at kRewind or less, so an n within the documented limit fits behind it.
  if (cap_ - pos_ < n) compact();
  while (avail() < n) {
    if (eof_) return false;
    if (auto s = readMore(); !s) return s.error();
  }
  return true;
}

Result<bool> BufferedInput::atEnd() {
  auto f = fill();
  if (!f) return f.error();
  return !*f;
}

Result<bool> BufferedInput::skip(uint64_t n) {
  while (n > 0) {
    auto f = fill();
    if (!f) return f.error();
    if (!*f) return false;
    size_t k = avail() < n ? avail() : size_t(n);
    consume(k);
    n -= k;
  }
  return true;
}

Result<size_t> BufferedInput::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (avail() == 0) {
    // Copied bytes are never given back: the whole buffer is free again.
    pos_ = end_ = 0;
    if (!eof_ && n >= cap_) {
      // Nothing buffered to hand out first: the reader below fills buf itself.
      auto k = inner_.read(buf, n);
      if (!k) return k.error();
      if (*k == 0) eof_ = true;
      return *k;
    }
  }
  auto f = fill();
  if (!f) return f.error();
  if (!*f) return size_t{0};
  size_t k = std::min(n, avail());
  std::memcpy(buf, data(), k);
  consume(k);
  return k;
}

}  // namespace base

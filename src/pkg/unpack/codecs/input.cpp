/*
 * Buffers a reader's bytes in one fixed block: consumed bytes lie before pos_, unread ones between
 * pos_ and end_. Refilling may move them, so a pointer from data() does not outlast fill(),
 * ensure(), atEnd() or skip().
 */
#include "pkg/unpack/codecs/input.h"

#include <cstring>

namespace pkg::unpack::codecs::detail {

Input::Input(std::unique_ptr<base::Reader> inner, size_t capacity)
    : inner_(std::move(inner)), buf_(new uint8_t[capacity]), cap_(capacity) {}

void Input::compact() {
  // With pos_ = 2000 and end_ = 2100, keep is 512 and from 1488, leaving pos_ = 512 and end_ =
  // 612.
  size_t keep = pos_ < kRewind ? pos_ : kRewind;
  size_t from = pos_ - keep;
  if (from == 0) return;
  std::memmove(buf_.get(), buf_.get() + from, end_ - from);
  end_ -= from;
  pos_ -= from;
}

base::Status Input::readMore() {
  // Makes room first, because a read of 0 bytes would be taken for the end of the stream.
  if (pos_ == end_ || end_ == cap_) compact();
  auto n = inner_->read(reinterpret_cast<char*>(buf_.get() + end_), cap_ - end_);
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

base::Result<bool> Input::fill() {
  while (avail() == 0) {
    if (eof_) return false;
    if (auto s = readMore(); !s) return s.error();
  }
  return true;
}

base::Result<bool> Input::ensure(size_t n) {
  if (avail() >= n) return true;
  // Up to kRewind bytes stay in front of pos_, hence the limit on n.
  if (cap_ - pos_ < n) compact();
  while (avail() < n) {
    if (eof_) return false;
    if (auto s = readMore(); !s) return s.error();
  }
  return true;
}

base::Result<bool> Input::atEnd() {
  auto f = fill();
  if (!f) return f.error();
  return !*f;
}

base::Result<bool> Input::skip(uint64_t n) {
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

}  // namespace pkg::unpack::codecs::detail

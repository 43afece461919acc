/*
 * Keeps a window of unread bytes, view_ from pos_ to end_, that is either buf_ filled by
 * readMore() or a view borrowed by lendMore(). Whether lender_ is null decides which path fill()
 * and ensure() take. Consumed bytes stay behind the window for unconsume(), with held_ counting
 * those from before a lent view. rest_ is in use just while buf_ is the window, and is used up
 * before the lender is asked again. Once eof_ is set, the source is not asked again.
 */
#include "base/buffered_input.h"

#include <algorithm>
#include <cstring>

namespace base {

// owned_ is declared before inner_, so it is already set when inner_ is bound to it; inner must
// not be null.
BufferedInput::BufferedInput(std::unique_ptr<Reader> inner, size_t capacity)
    : owned_(std::move(inner)),
      inner_(*owned_),
      lender_(dynamic_cast<LendingReader*>(&inner_)),
      buf_(new uint8_t[capacity]),
      cap_(capacity),
      view_(buf_.get()) {}

BufferedInput::BufferedInput(Reader& inner, size_t capacity)
    : inner_(inner),
      lender_(dynamic_cast<LendingReader*>(&inner_)),
      buf_(new uint8_t[capacity]),
      cap_(capacity),
      view_(buf_.get()) {}

void BufferedInput::compact() {
  size_t keep = pos_ < kRewind ? pos_ : kRewind;
  // With pos_ 2000 and end_ 3000, 1488 bytes are dropped, leaving pos_ at 512 and end_ at 1512.
  size_t from = pos_ - keep;
  if (from == 0) return;
  std::memmove(buf_.get(), buf_.get() + from, end_ - from);
  end_ -= from;
  pos_ -= from;
}

Status BufferedInput::readMore() {
  // Room is made first, since a read into no space would return 0 and be taken for the end.
  if (pos_ == end_ || end_ == cap_) compact();
  auto n = inner_.read(reinterpret_cast<char*>(buf_.get() + end_), cap_ - end_);
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

void BufferedInput::keepInBuffer() {
  if (!lent()) return compact();
  // The bytes that may be given back run from the held ones into the view.
  uint8_t* b = buf_.get();
  const size_t fromView = std::min(pos_, kRewind);
  // With pos_ 100 and held_ 500, the view gives 100 bytes and the held ones their last 412, so
  // pos_ becomes 512.
  const size_t fromHeld = std::min(held_, kRewind - fromView);
  const size_t unread = end_ - pos_;
  // The held bytes move first, because the copy from the view may overwrite the place they lay in.
  std::memmove(b, b + held_ - fromHeld, fromHeld);
  std::memcpy(b + fromHeld, view_ + pos_ - fromView, fromView + unread);
  view_ = b;
  pos_ = fromHeld + fromView;
  end_ = pos_ + unread;
  held_ = 0;
}

Status BufferedInput::lendMore() {
  keepInBuffer();
  const uint8_t* p = rest_;
  size_t len = restLen_;
  if (len == 0) {
    auto v = lender_->lend();
    if (!v) return v.error();
    if (v->empty()) {
      eof_ = true;
      return {};
    }
    p = v->data();
    len = v->size();
  }
  restLen_ = 0;
  held_ = pos_;
  view_ = p;
  pos_ = 0;
  end_ = len;
  return {};
}

Status BufferedInput::ensureLent(size_t n) {
  if (lent() || cap_ - pos_ < n) keepInBuffer();
  // Only what the caller asked for is joined; the rest stays lent.
  while (avail() < n) {
    if (restLen_ == 0) {
      if (eof_) return {};
      auto v = lender_->lend();
      if (!v) return v.error();
      if (v->empty()) {
        eof_ = true;
        return {};
      }
      rest_ = v->data();
      restLen_ = v->size();
    }
    // With 3 bytes unread, n at 10 and 100 lent, 7 are joined here and 93 stay in rest_.
    const size_t k = std::min(restLen_, n - avail());
    std::memcpy(buf_.get() + end_, rest_, k);
    end_ += k;
    rest_ += k;
    restLen_ -= k;
  }
  return {};
}

bool BufferedInput::unconsumeAcross(size_t n) {
  if (!lent() || n > pos_ + held_) return false;
  // The bytes given back and what follows them, joined in the buffer.
  uint8_t* b = buf_.get();
  // A view too long for the space after the held bytes is split, its tail going to rest_. With
  // held_ 512, pos_ 2 and n 5, reading resumes at 509.
  const size_t take = std::min(end_, cap_ - held_);
  std::memcpy(b + held_, view_, take);
  rest_ = view_ + take;
  restLen_ = end_ - take;
  view_ = b;
  pos_ = held_ + pos_ - n;
  end_ = held_ + take;
  held_ = 0;
  return true;
}

Result<bool> BufferedInput::fill() {
  while (avail() == 0) {
    if (eof_) return false;
    if (auto s = lender_ != nullptr ? lendMore() : readMore(); !s) return s.error();
  }
  return true;
}

Result<bool> BufferedInput::ensure(size_t n) {
  if (avail() >= n) return true;
  if (lender_ != nullptr) {
    if (auto s = ensureLent(n); !s) return s.error();
    return avail() >= n;
  }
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
    view_ = buf_.get();
    // This gives up unconsume() for earlier bytes; rest_ is left alone, so fill() still delivers
    // lent bytes that are pending.
    pos_ = end_ = held_ = 0;
    if (lender_ == nullptr && !eof_ && n >= cap_) {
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

// Bytes held back, then the rest of a reader: where a parallel decoder
// hands its input over to the sequential one, what it had taken comes first.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::codecs::detail {

class Replay : public base::Reader {
 public:
  Replay(std::string held, ReaderPtr rest) : held_(std::move(held)), rest_(std::move(rest)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == held_.size()) return rest_->read(buf, n);
    size_t k = std::min(n, held_.size() - pos_);
    std::memcpy(buf, held_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string held_;
  size_t pos_ = 0;
  ReaderPtr rest_;
};

// The input's failure, met again by the sequential decoder where the
// parallel one met it.
class Failing : public base::Reader {
 public:
  explicit Failing(base::Error e) : e_(std::move(e)) {}
  base::Result<size_t> read(char*, size_t) override { return e_; }

 private:
  base::Error e_;
};

}  // namespace pkg::unpack::codecs::detail

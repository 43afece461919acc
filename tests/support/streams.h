// The in-memory reader the suites share, and the one way to show a status
// in an assertion.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace testsupport {

// Serves a string, at most `chunk` bytes per read; notes its destruction.
// Header-only, so that the fuzz targets (built without this library) use
// the same one.
class MemReader : public base::Reader {
 public:
  explicit MemReader(std::string data, size_t chunk = SIZE_MAX, std::atomic<bool>* destroyed = nullptr)
      : data_(std::move(data)), chunk_(chunk), destroyed_(destroyed) {}
  MemReader(const uint8_t* p, size_t n, size_t chunk = SIZE_MAX)
      : MemReader(std::string(reinterpret_cast<const char*>(p), n), chunk) {}
  ~MemReader() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // How far it has been read.
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  std::atomic<bool>* destroyed_;
};

// "ok", or the error's message: compares and prints in one.
template <class T>
std::string messageOf(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

}  // namespace testsupport

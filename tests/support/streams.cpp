#include "support/streams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

// Near the end the copy shrinks to what remains; once all is read, it returns 0.
base::Result<size_t> MemReader::read(char* buf, size_t n) {
  size_t k = std::min({n, chunk_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace testsupport

/*
 * Loops over short reads until the stream ends or the buffer is full; on an error, bytes already
 * stored stay in the caller's buffer.
 */
#include "base/io.h"

namespace base {

Status readAll(Reader& r, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    out.append(buf, *n);
  }
}

Result<size_t> readFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace base

// The one byte-stream interface: decompressors, archive readers and file
// readers stack over it.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads r to its end, appending to out.
Status readAll(Reader& r, std::string& out);

// Reads exactly n bytes unless the stream ends first; returns the count read.
Result<size_t> readFull(Reader& r, char* buf, size_t n);

}  // namespace base

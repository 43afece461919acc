// The one byte-stream interface: decompressors, archive readers and file
// readers stack over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A reader that holds its bytes in memory of its own (a decoder's output, a
// read-ahead block) and can lend them instead of copying them out: lend()
// gives a view of the next bytes, as many as it holds at once, valid until
// the next call on the reader; an empty view is the end of the stream. read()
// and lend() take from the one stream, in any mix. BufferedInput lends from
// such a reader, so that bulk bytes are copied once, into their reader's
// buffer.
class LendingReader : public Reader {
 public:
  virtual Result<std::span<const uint8_t>> lend() = 0;
};

// Reads r to its end, appending to out.
Status readAll(Reader& r, std::string& out);

// Reads exactly n bytes unless the stream ends first; returns the count read.
Result<size_t> readFull(Reader& r, char* buf, size_t n);

}  // namespace base

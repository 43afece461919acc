// Gzip content decoding of a response body as it arrives. Only a body
// labelled Content-Encoding: gzip is decoded, and by this alone: the HTTP
// library would also decode other codings (and refuse unknown ones), which
// changes the bytes a checksum is taken of.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"

namespace pkg::fetcher {

class Gunzip {
 public:
  // Receives decoded bytes, at most 32 KiB at a time.
  using Output = std::function<base::Status(const char*, size_t)>;

  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes the next piece of the body. Members follow one another as in
  // concatenated gzip files. Fails with "gzip: ..." or with out's error.
  base::Status feed(const char* data, size_t n, const Output& out);
  // The body has ended: fails when it ended inside a member.
  base::Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pkg::fetcher

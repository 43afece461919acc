/*
 * Inflates gzip data that arrives in pieces and passes the result to a callback. The zlib stream
 * and the inMember flag last from one feed to the next, so a member may be split anywhere between
 * calls. Once the input is over, finish reads that flag to tell a complete body from a truncated
 * one.
 */
#include "pkg/fetcher/gunzip.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace pkg::fetcher {

namespace {

constexpr size_t kChunk = 32 * 1024;

base::Error gzipError(const std::string& what) { return base::Error("gzip: " + what); }

base::Error dataError(const char* msg) {
  if (msg == nullptr) return gzipError("invalid data");
  if (std::strcmp(msg, "incorrect header check") == 0) return gzipError("invalid header");
  if (std::strcmp(msg, "incorrect data check") == 0) return gzipError("checksum mismatch");
  if (std::strcmp(msg, "incorrect length check") == 0) return gzipError("length mismatch");
  return gzipError(msg);
}

}  // namespace

struct Gunzip::State {
  z_stream z{};
  bool ready = false;     // inflateInit2 succeeded
  bool inMember = false;  // a member has begun and not ended
  char buf[kChunk];

  ~State() {
    if (ready) inflateEnd(&z);
  }
};

Gunzip::Gunzip() : state_(std::make_unique<State>()) {
  // Adding 16 to the window bits makes zlib accept only the gzip format.
  state_->ready = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() = default;

base::Status Gunzip::feed(const char* data, size_t n, const Output& out) {
  State& s = *state_;
  if (!s.ready) return gzipError("out of memory");
  z_stream& z = s.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  bool outputPending = false;
  while (z.avail_in > 0 || outputPending) {
    if (!s.inMember) {
      if (z.avail_in == 0) break;
      // Reached only when another byte exists, so input ending exactly at a member's end leaves
      // inMember false.
      inflateReset(&z);
      s.inMember = true;
    }
    z.next_out = reinterpret_cast<Bytef*>(s.buf);
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = kChunk - z.avail_out;
    // Output goes out before rc is examined, so bytes decoded ahead of an error are still
    // delivered.
    if (produced > 0) {
      if (auto st = out(s.buf, produced); !st) return st;
    }
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      outputPending = false;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // nothing more to do until more input comes
    if (rc == Z_MEM_ERROR) return gzipError("out of memory");
    if (rc != Z_OK) return dataError(z.msg);
    // A full buffer may mean zlib holds more output, so the loop runs again even without input; if
    // nothing was left, that call returns Z_BUF_ERROR.
    outputPending = z.avail_out == 0;
  }
  return {};
}

base::Status Gunzip::finish() const {
  if (state_->inMember) return gzipError("unexpected EOF");
  return {};
}

}  // namespace pkg::fetcher

// .xz streams one after another as one stream, through liblzma.
#include <lzma.h>

#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/input.h"
#include "pkg/unpack/codecs/readahead.h"

namespace pkg::unpack::codecs {

namespace {

constexpr const char* kName = "xz";

// LZMA2 dictionaries come in steps of 2^n and 3*2^(n-1): the next size
// above 64 MiB is 96 MiB, so a limit between the two admits exactly the
// dictionaries up to 64 MiB (the other filters need only kilobytes).
constexpr uint64_t kMemLimit = 80ull << 20;

base::Error err(const char* what) { return detail::codecError(kName, what); }

bool knownCheck(lzma_check c) {
  return c == LZMA_CHECK_NONE || c == LZMA_CHECK_CRC32 || c == LZMA_CHECK_CRC64 ||
         c == LZMA_CHECK_SHA256;
}

base::Error codeError(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEMLIMIT_ERROR:
      return err("dictionary is larger than 64 MiB");
    case LZMA_MEM_ERROR:
      return err("out of memory");
    case LZMA_FORMAT_ERROR:
      return err("invalid header");
    case LZMA_OPTIONS_ERROR:
      return err("unsupported options");
    case LZMA_UNSUPPORTED_CHECK:
      return err("unsupported integrity check");
    case LZMA_BUF_ERROR:
      return err("unexpected EOF");
    default:
      return err("data is corrupt");
  }
}

class XzReader : public base::Reader {
 public:
  explicit XzReader(ReaderPtr inner) : in_(std::move(inner)) {}
  ~XzReader() override { lzma_end(&zs_); }

  base::Status open() {
    auto got = in_.ensure(LZMA_STREAM_HEADER_SIZE);
    if (!got) return got.error();
    if (!*got) {
      return detail::shortHeader(kName, in_.data(), in_.avail(), "\xfd" "7zXZ\0", 6);
    }
    lzma_stream_flags flags;
    lzma_ret rc = lzma_stream_header_decode(&flags, in_.data());
    if (rc == LZMA_DATA_ERROR) return err("invalid header");
    if (rc != LZMA_OK) return codeError(rc);
    if (!knownCheck(flags.check)) return codeError(LZMA_UNSUPPORTED_CHECK);
    rc = lzma_stream_decoder(&zs_, kMemLimit, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK);
    if (rc != LZMA_OK) return codeError(rc);
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    while (n > 0 && !done_) {
      auto f = in_.fill();
      if (!f) return f.error();
      zs_.next_in = in_.data();
      zs_.avail_in = in_.avail();
      zs_.next_out = reinterpret_cast<uint8_t*>(buf);
      zs_.avail_out = n;
      lzma_ret rc = lzma_code(&zs_, *f ? LZMA_RUN : LZMA_FINISH);
      in_.consume(in_.avail() - zs_.avail_in);
      size_t produced = n - zs_.avail_out;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
      } else if (rc != LZMA_OK) {
        return codeError(rc);
      }
      if (produced > 0) return produced;
    }
    return size_t{0};
  }

 private:
  detail::Input in_;
  lzma_stream zs_ = LZMA_STREAM_INIT;
  bool done_ = false;
};

}  // namespace

base::Result<ReaderPtr> openXz(ReaderPtr inner) {
  auto r = std::make_unique<XzReader>(std::move(inner));
  if (auto s = r->open(); !s) return s.error();
  return detail::decodeAhead(std::move(r));
}

}  // namespace pkg::unpack::codecs

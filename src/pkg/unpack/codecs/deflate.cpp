// Raw DEFLATE as zip entries carry it: one stream, nothing after it read.
#include "base/buffered_input.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/codecs/errors.h"
#include "pkg/unpack/codecs/inflate.h"

namespace pkg::unpack::codecs {

namespace {

// Bytes handed back at the end must still be in the rewind window, so it has to cover the largest
// giveBack.
static_assert(detail::Inflater::kMaxGiveBack <= base::BufferedInput::kRewind);

constexpr const char* kName = "flate";

class DeflateReader : public base::Reader {
 public:
  explicit DeflateReader(ReaderPtr inner)
      : in_(std::move(inner)), inflater_(detail::makeInflater()) {}

  // Loops while a step yields no output, so 0 for n > 0 means the stream has ended, not that input
  // is short.
  base::Result<size_t> read(char* buf, size_t n) override {
    auto* out = reinterpret_cast<uint8_t*>(buf);
    while (n > 0 && !done_) {
      auto f = in_.fill();
      if (!f) return f.error();
      // The engine may still hold decoded bytes when the input runs out.
      auto step = *f ? inflater_->run(in_.data(), in_.avail(), out, n) : inflater_->run(nullptr, 0, out, n);
      if (!step) return detail::codecError(kName, step.error().message());
      in_.consume(step->consumed);
      if (step->done && !in_.unconsume(step->giveBack)) {
        return detail::codecError(kName, "decoder read too far");
      }
      // Set before output is returned, so the call after the last bytes returns 0 without running
      // the engine again.
      done_ = step->done;
      if (step->produced > 0) return step->produced;
      // Without output or an end, another round helps only if input was consumed; otherwise the
      // same call would repeat forever.
      if (!done_ && (!*f || step->consumed == 0)) {
        return detail::codecError(kName, *f ? "decoder stalled" : "unexpected EOF");
      }
    }
    return size_t{0};
  }

 private:
  base::BufferedInput in_;
  std::unique_ptr<detail::Inflater> inflater_;
  bool done_ = false;
};

}  // namespace

base::Result<ReaderPtr> openDeflateRaw(ReaderPtr inner) {
  return ReaderPtr(std::make_unique<DeflateReader>(std::move(inner)));
}

}  // namespace pkg::unpack::codecs

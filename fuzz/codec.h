// One compression layer over the input, drained the way the tar reader
// drains it. A bomb is not the decoder's to stop: the run stops reading
// once the output passes a fixed multiple of the input plus a constant, so
// each input costs bounded time, and the layer must then close cleanly with
// its stream half read. Where the library has a plain streaming decoder of
// its own, the layer's result is checked against it (reference.h).
#pragma once

#include <memory>
#include <vector>

#include "pkg/unpack/codecs/codecs.h"
#include "reference.h"
#include "support.h"

namespace fuzz {

using OpenLayer = base::Result<pkg::unpack::codecs::ReaderPtr> (*)(pkg::unpack::codecs::ReaderPtr);
using Reference = Outcome (*)(const uint8_t*, size_t, std::string&, size_t);

// refusals: messages of the layer's own limits, which the library's decoder
// does not share; a stream the layer refuses with one of them is not compared.
inline int drainLayer(OpenLayer open, const uint8_t* data, size_t size, Reference reference = nullptr,
                      std::initializer_list<const char*> refusals = {}) {
  const size_t limit = size * 64 + (8u << 20);
  std::string got;
  Outcome outcome = Outcome::kFailed;
  std::string message;
  auto layer = open(std::make_unique<MemReader>(data, size, pieceFor(size)));
  if (!layer) {
    message = layer.error().message();
    if (message.empty()) fail("empty open error");
  } else {
    std::vector<char> buf(64 * 1024);
    // One short read first: a layer must hand out any amount asked for.
    size_t want = 1;
    for (;;) {
      if (got.size() > limit) {
        outcome = Outcome::kBounded;
        break;
      }
      auto k = (*layer)->read(buf.data(), want);
      if (!k) {
        message = k.error().message();
        if (message.empty()) fail("empty read error");
        break;
      }
      if (*k == 0) {
        outcome = Outcome::kOk;
        break;
      }
      if (*k > want) fail("read returned more than asked");
      if (reference != nullptr) got.append(buf.data(), *k);
      else got.resize(got.size() + *k);  // counted, not kept
      want = buf.size();
    }
  }
  if (reference == nullptr || outcome == Outcome::kBounded) return 0;
  for (const char* r : refusals)
    if (message.find(r) != std::string::npos) return 0;
  std::string want;
  const Outcome expected = reference(data, size, want, limit);
  if (expected == Outcome::kBounded) return 0;
  if (expected != outcome)
    fail("layer and library disagree", std::string("layer ") + outcomeName(outcome) + " (" + message +
                                           "), library " + outcomeName(expected));
  if (outcome == Outcome::kOk && got != want) fail("layer and library give different output");
  return 0;
}

// A parallel path against the sequential decoder on the same input: the
// same message, and the same bytes up to where a failing stream stops (the
// libraries give out more or less of a failing frame depending on how the
// input arrived, so there one output must begin the other).
inline void compareWithSequential(base::Result<pkg::unpack::codecs::ReaderPtr> parallel,
                                  base::Result<pkg::unpack::codecs::ReaderPtr> sequential, size_t limit) {
  struct Drained {
    std::string out;
    std::string message;
    bool bounded = false;
  };
  auto drain = [limit](base::Result<pkg::unpack::codecs::ReaderPtr> layer) {
    Drained d;
    if (!layer) {
      d.message = layer.error().message();
      return d;
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (d.out.size() > limit) {
        d.bounded = true;
        return d;
      }
      auto k = (*layer)->read(buf.data(), buf.size());
      if (!k) {
        d.message = k.error().message();
        return d;
      }
      if (*k == 0) return d;
      d.out.append(buf.data(), *k);
    }
  };
  Drained p = drain(std::move(parallel));
  Drained s = drain(std::move(sequential));
  if (p.bounded || s.bounded) return;
  if (p.message != s.message) fail("parallel and sequential messages differ", p.message + " / " + s.message);
  const std::string& shorter = p.out.size() < s.out.size() ? p.out : s.out;
  const std::string& longer = p.out.size() < s.out.size() ? s.out : p.out;
  if (p.message.empty() ? p.out != s.out : longer.compare(0, shorter.size(), shorter) != 0)
    fail("parallel and sequential output differ");
}

}  // namespace fuzz

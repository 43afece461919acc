/*
 * Turns the raw text and bytes of tar headers into strings, integers, times and pax key/value
 * lists. The functions keep no state and do no reading: TarReader hands them header fields or
 * record data already in memory. Malformed numbers and records come back as errors, while a bad
 * time comes back as nothing, so the caller can keep the header's own. parsePax and paxTime both
 * rely on tarDecimal for their digits.
 */
#include "pkg/unpack/formats/tar_fields.h"

namespace pkg::unpack::formats {

namespace {

base::Error invalidNumber() { return base::Error("tar: invalid number in header"); }

}  // namespace

// A field filled to its last byte has no NUL and is taken whole.
std::string tarString(std::string_view field) {
  size_t k = field.find('\0');
  if (k != std::string_view::npos) field = field.substr(0, k);
  return std::string(field);
}

base::Result<int64_t> tarNumber(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    // Bit 0x40 of the first byte is the sign. Negative values are inverted byte by byte, gathered
    // as a positive number and inverted back at the end: all 0xff bytes gather to 0, and ~0 gives
    // -1.
    const unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) != 0 ? 0xff : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // Tested before the shift, so no set bit can fall off the top however long the field is.
      if ((x >> 56) != 0) return invalidNumber();
      x = x << 8 | c;
    }
    if ((x >> 63) != 0) return invalidNumber();
    int64_t v = static_cast<int64_t>(x);
    return inv == 0xff ? ~v : v;
  }
  // Leading blanks, then digits up to the first NUL or blank; what
  // follows that terminator is not part of the number.
  size_t b = 0;
  while (b < f.size() && (f[b] == ' ' || f[b] == '\t')) ++b;
  size_t e = b;
  while (e < f.size() && f[e] != '\0' && f[e] != ' ') ++e;
  std::string_view s = f.substr(b, e - b);
  // A blank field counts as 0, not as an error.
  if (s.empty()) return int64_t{0};
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return invalidNumber();
    if ((x >> 60) != 0) return invalidNumber();
    x = x << 3 | static_cast<uint64_t>(c - '0');
  }
  if ((x >> 63) != 0) return invalidNumber();
  return static_cast<int64_t>(x);
}

base::Result<int64_t> tarDecimal(std::string_view s) {
  // Nineteen digits stay below 2^64, so x cannot wrap in the loop; the top-bit test afterwards
  // rejects what exceeds int64_t.
  if (s.empty() || s.size() > 19) return invalidNumber();
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return invalidNumber();
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  if ((x >> 63) != 0) return invalidNumber();
  return static_cast<int64_t>(x);
}

std::optional<ModTime> paxTime(std::string_view t) {
  bool neg = false;
  if (!t.empty() && t[0] == '-') {
    neg = true;
    t.remove_prefix(1);
  }
  std::string_view whole = t.substr(0, t.find('.'));
  std::string_view frac = whole.size() < t.size() ? t.substr(whole.size() + 1) : std::string_view();
  if (whole.size() < t.size() && frac.empty()) return std::nullopt;
  auto sec = tarDecimal(whole);
  if (!sec) return std::nullopt;
  uint32_t ns = 0;
  for (size_t i = 0; i < frac.size(); ++i) {
    if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
    // Digits past the ninth are checked but dropped, which also keeps ns within 32 bits.
    if (i < 9) ns = ns * 10 + static_cast<uint32_t>(frac[i] - '0');
  }
  // Scales a short fraction to nanoseconds: ".25" gives 25, then seven tens make 250000000.
  for (size_t i = frac.size(); i < 9; ++i) ns *= 10;
  ModTime m;
  m.set = true;
  m.sec = *sec;
  m.nsec = ns;
  if (neg) {
    // -1.25 is 1.25 s before the epoch: -2 s plus 0.75 s.
    m.sec = -m.sec;
    if (m.nsec != 0) {
      m.sec -= 1;
      m.nsec = 1000000000 - m.nsec;
    }
  }
  return m;
}

base::Result<PaxRecords> parsePax(std::string_view data) {
  PaxRecords out;
  std::string sparseMap;
  size_t sparseCount = 0;
  auto bad = [] { return base::Error("tar: invalid pax record"); };
  while (!data.empty()) {
    // "%d %s=%s\n", the length counting the whole record.
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 19) return bad();
    auto len = tarDecimal(data.substr(0, sp));
    // The lower bound keeps the subtraction below from wrapping. For "14 path=a.txt\n", sp is 2
    // and rec gets 14 - 2 - 1 = 11 bytes.
    if (!len || *len <= static_cast<int64_t>(sp) + 1 || static_cast<uint64_t>(*len) > data.size()) return bad();
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<size_t>(*len));
    if (rec.empty() || rec.back() != '\n') return bad();
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad();
    std::string key(rec.substr(0, eq));
    std::string value(rec.substr(eq + 1));
    if (key.find('\0') != std::string::npos) return bad();
    if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
      // Sparse 0.0 pairs offset and numbytes records in order.
      if ((key == "GNU.sparse.offset") != (sparseCount % 2 == 0)) return bad();
      // Offsets 0 and 4096 with 512 bytes each become "0,512,4096,512", the form readSparseMap0x
      // splits.
      if (sparseCount++ > 0) sparseMap.push_back(',');
      sparseMap.append(value);
      continue;
    }
    // The last record of a repeated key wins, as in mergePax.
    bool replaced = false;
    for (auto& kv : out) {
      if (kv.first == key) {
        kv.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(std::move(key), std::move(value));
  }
  if (sparseCount > 0) {
    bool replaced = false;
    for (auto& kv : out) {
      if (kv.first == "GNU.sparse.map") {
        kv.second = sparseMap;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back("GNU.sparse.map", std::move(sparseMap));
  }
  return out;
}

}  // namespace pkg::unpack::formats

#include "pkg/unpack/formats/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pkg/unpack/formats/tar_fields.h"

namespace pkg::unpack::formats {

namespace {

constexpr size_t kBlock = 512;
// GNU long names and the pax records this reader uses are held in memory;
// more than this of them is hostile. Records of other keys are skipped.
constexpr int64_t kMaxSpecial = 1 << 20;
constexpr size_t kMaxFragments = 1 << 20;

base::Error truncated() { return base::Error("tar: unexpected end of archive"); }
base::Error badHeader(std::string_view why) { return base::Error("tar: invalid header: " + std::string(why)); }

// Buffered input over the (possibly decompressing) stream below.
class Input {
 public:
  explicit Input(base::Reader& r) : r_(r), buf_(256 * 1024) {}

  base::Result<size_t> readSome(char* dst, size_t n) {
    if (n == 0) return size_t{0};
    if (pos_ < len_) {
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (eof_) return size_t{0};
    if (n >= buf_.size()) {
      auto k = r_.read(dst, n);
      if (!k) return k.error();
      if (*k == 0) eof_ = true;
      return *k;
    }
    auto k = r_.read(buf_.data(), buf_.size());
    if (!k) return k.error();
    if (*k == 0) {
      eof_ = true;
      return size_t{0};
    }
    len_ = *k;
    pos_ = 0;
    return readSome(dst, n);
  }

  base::Result<size_t> readFull(char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto k = readSome(dst + got, n - got);
      if (!k) return k.error();
      if (*k == 0) break;
      got += *k;
    }
    return got;
  }

  // Skips up to n bytes; returns how many were there.
  base::Result<uint64_t> skip(uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
      if (pos_ < len_) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, len_ - pos_));
        pos_ += k;
        done += k;
        continue;
      }
      if (eof_) break;
      auto k = r_.read(buf_.data(), buf_.size());
      if (!k) return k.error();
      if (*k == 0) {
        eof_ = true;
        break;
      }
      len_ = *k;
      pos_ = 0;
    }
    return done;
  }

 private:
  base::Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Bytes after n bytes of data up to the next block boundary.
int64_t blockPadding(int64_t n) {
  constexpr int64_t kB = static_cast<int64_t>(kBlock);
  return (kB - n % kB) % kB;
}

std::string_view field(const char* blk, size_t off, size_t len) { return {blk + off, len}; }

bool allZero(const char* blk) {
  for (size_t i = 0; i < kBlock; ++i)
    if (blk[i] != 0) return false;
  return true;
}

base::Status verifyChecksum(const char* blk) {
  auto want = tarNumber(field(blk, 148, 8));
  if (!want) return badHeader("checksum field");
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(blk[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  if (*want != u && *want != s) return badHeader("checksum mismatch");
  return {};
}

enum class Format { kV7, kUstar, kStar, kGnu };

Format formatOf(const char* blk) {
  std::string_view magic = field(blk, 257, 6), version = field(blk, 263, 2);
  if (magic == std::string_view("ustar\0", 6) && version == "00") {
    if (field(blk, 508, 4) == std::string_view("tar\0", 4)) return Format::kStar;
    return Format::kUstar;
  }
  if (magic == "ustar " && version == std::string_view(" \0", 2)) return Format::kGnu;
  return Format::kV7;
}

bool headerOnly(char t) {
  return t == tartype::kHardLink || t == tartype::kSymlink || t == tartype::kChar || t == tartype::kBlock ||
         t == tartype::kDir || t == tartype::kFifo;
}

const std::string* findPax(const PaxRecords& recs, std::string_view key) {
  for (const auto& kv : recs)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

void mergePax(PaxRecords& into, PaxRecords from) {
  for (auto& kv : from) {
    bool replaced = false;
    for (auto& have : into) {
      if (have.first == kv.first) {
        have.second = std::move(kv.second);
        replaced = true;
        break;
      }
    }
    if (!replaced) into.push_back(std::move(kv));
  }
}

}  // namespace

struct TarReader::Impl {
  explicit Impl(base::Reader& r) : in(r) {}

  Input in;
  bool ended = false;
  int64_t physRemaining = 0;
  int64_t pad = 0;

  bool sparse = false;
  std::vector<SparseFragment> frags;
  size_t fragIdx = 0;
  int64_t logicalPos = 0;
  int64_t logicalSize = 0;

  base::Result<std::optional<TarEntry>> next();
  base::Result<size_t> read(char* buf, size_t n);

  base::Status finishEntry(bool& endedInPadding);
  base::Result<std::string> readSpecial(int64_t size);
  base::Result<std::string> readPaxRecords(int64_t size);
  base::Status readOldGnuSparse(const char* blk, TarEntry& e);
  base::Status readSparseMap1x0();
  base::Status readSparseMap0x(const PaxRecords& pax);
  base::Status validateSparse();
};

base::Status TarReader::Impl::finishEntry(bool& endedInPadding) {
  endedInPadding = false;
  if (physRemaining > 0) {
    auto k = in.skip(static_cast<uint64_t>(physRemaining));
    if (!k) return k.error();
    if (*k < static_cast<uint64_t>(physRemaining)) return truncated();
  }
  physRemaining = 0;
  sparse = false;
  frags.clear();
  if (pad > 0) {
    auto k = in.skip(static_cast<uint64_t>(pad));
    if (!k) return k.error();
    // The data is complete; a stream that stops inside the padding ends cleanly.
    if (*k < static_cast<uint64_t>(pad)) endedInPadding = true;
  }
  pad = 0;
  return {};
}

base::Result<std::string> TarReader::Impl::readSpecial(int64_t size) {
  if (size > kMaxSpecial) return badHeader("extended header too large");
  std::string data(static_cast<size_t>(size), '\0');
  auto k = in.readFull(data.data(), data.size());
  if (!k) return k.error();
  if (*k < data.size()) return truncated();
  int64_t p = blockPadding(size);
  auto s = in.skip(static_cast<uint64_t>(p));
  if (!s) return s.error();
  if (*s < static_cast<uint64_t>(p)) return truncated();
  return data;
}

// Whether a pax key is one this reader acts on.
bool paxKeyUsed(std::string_view key) {
  return key == "path" || key == "linkpath" || key == "size" || key == "mtime" || key.rfind("GNU.sparse.", 0) == 0;
}

// The records of a pax header whose keys the reader uses, as they stand;
// the values of other keys are skipped as they stream past, however large.
base::Result<std::string> TarReader::Impl::readPaxRecords(int64_t size) {
  auto bad = [] { return base::Error("tar: invalid pax record"); };
  std::string kept;
  int64_t left = size;
  auto take = [&](char* dst, int64_t n) -> base::Status {
    auto k = in.readFull(dst, static_cast<size_t>(n));
    if (!k) return k.error();
    if (*k < static_cast<size_t>(n)) return truncated();
    left -= n;
    return {};
  };
  while (left > 0) {
    // "%d %s=%s\n", the length counting the whole record.
    std::string head;
    char c = 0;
    for (;;) {
      if (left == 0 || head.size() > 19) return bad();
      if (auto st = take(&c, 1); !st) return st.error();
      if (c == ' ') break;
      head.push_back(c);
    }
    auto len = tarDecimal(head);
    if (head.empty() || !len || *len <= static_cast<int64_t>(head.size()) + 1 ||
        *len - static_cast<int64_t>(head.size()) - 1 > left)
      return bad();
    int64_t rest = *len - static_cast<int64_t>(head.size()) - 1;  // "key=value\n"
    // The key, as far as needed to tell whether it is used.
    std::string key;
    bool sawEq = false, longKey = false;
    while (rest > 0) {
      if (auto st = take(&c, 1); !st) return st.error();
      rest -= 1;
      if (c == '=') {
        sawEq = true;
        break;
      }
      if (c == '\0') return bad();
      if (key.size() < 64) {
        key.push_back(c);
      } else {
        longKey = true;  // no key this reader uses is that long
      }
    }
    if (!sawEq || key.empty() || rest == 0) return bad();
    if (!longKey && paxKeyUsed(key)) {
      if (static_cast<int64_t>(kept.size()) + *len > kMaxSpecial) return badHeader("extended header too large");
      size_t at = kept.size();
      kept.append(head).append(" ").append(key).append("=");
      kept.resize(at + static_cast<size_t>(*len));
      if (auto st = take(kept.data() + kept.size() - static_cast<size_t>(rest), rest); !st) return st.error();
      if (kept.back() != '\n') return bad();
      continue;
    }
    if (rest > 1) {
      auto k = in.skip(static_cast<uint64_t>(rest - 1));
      if (!k) return k.error();
      if (*k < static_cast<uint64_t>(rest - 1)) return truncated();
      left -= rest - 1;
    }
    if (auto st = take(&c, 1); !st) return st.error();
    if (c != '\n') return bad();
  }
  int64_t p = blockPadding(size);
  auto s = in.skip(static_cast<uint64_t>(p));
  if (!s) return s.error();
  if (*s < static_cast<uint64_t>(p)) return truncated();
  return kept;
}

base::Status TarReader::Impl::readOldGnuSparse(const char* blk, TarEntry& e) {
  auto addEntries = [&](const char* base, int count) -> base::Status {
    for (int i = 0; i < count; ++i) {
      const char* ent = base + i * 24;
      if (ent[0] == '\0') break;
      auto off = tarNumber({ent, 12});
      auto len = tarNumber({ent + 12, 12});
      if (!off || !len) return badHeader("sparse map");
      if (frags.size() >= kMaxFragments) return badHeader("sparse map too large");
      frags.push_back({*off, *len});
    }
    return {};
  };
  if (auto st = addEntries(blk + 386, 4); !st) return st;
  bool extended = blk[482] != 0;
  auto real = tarNumber(field(blk, 483, 12));
  if (!real) return badHeader("sparse size");
  e.size = *real;
  char ext[kBlock];
  while (extended) {
    auto k = in.readFull(ext, kBlock);
    if (!k) return k.error();
    if (*k < kBlock) return truncated();
    if (auto st = addEntries(ext, 21); !st) return st;
    extended = ext[504] != 0;
  }
  return {};
}

base::Status TarReader::Impl::readSparseMap1x0() {
  // Decimal numbers, one per line, in whole blocks at the start of the data.
  char blk[kBlock];
  size_t pos = kBlock;
  auto token = [&]() -> base::Result<int64_t> {
    std::string tok;
    for (;;) {
      if (pos == kBlock) {
        if (physRemaining < static_cast<int64_t>(kBlock)) return truncated();
        auto k = in.readFull(blk, kBlock);
        if (!k) return k.error();
        if (*k < kBlock) return truncated();
        physRemaining -= static_cast<int64_t>(kBlock);
        pos = 0;
      }
      char c = blk[pos++];
      if (c == '\n') break;
      if (tok.size() > 20) return badHeader("sparse map");
      tok.push_back(c);
    }
    auto v = tarDecimal(tok);
    if (!v) return badHeader("sparse map");
    return *v;
  };
  auto count = token();
  if (!count) return count.error();
  if (static_cast<uint64_t>(*count) > kMaxFragments) return badHeader("sparse map too large");
  for (int64_t i = 0; i < *count; ++i) {
    auto off = token();
    if (!off) return off.error();
    auto len = token();
    if (!len) return len.error();
    frags.push_back({*off, *len});
  }
  return {};
}

base::Status TarReader::Impl::readSparseMap0x(const PaxRecords& pax) {
  const std::string* map = findPax(pax, "GNU.sparse.map");
  const std::string* num = findPax(pax, "GNU.sparse.numblocks");
  std::vector<std::string_view> parts;
  if (map != nullptr && !map->empty()) {
    std::string_view m = *map;
    for (;;) {
      size_t c = m.find(',');
      parts.push_back(m.substr(0, c));
      if (c == std::string_view::npos) break;
      m.remove_prefix(c + 1);
    }
  }
  if (parts.size() % 2 != 0 || parts.size() / 2 > kMaxFragments) return badHeader("sparse map");
  if (num != nullptr) {
    auto n = tarDecimal(*num);
    if (!n || static_cast<uint64_t>(*n) != parts.size() / 2) return badHeader("sparse map");
  }
  for (size_t i = 0; i < parts.size(); i += 2) {
    auto off = tarDecimal(parts[i]);
    auto len = tarDecimal(parts[i + 1]);
    if (!off || !len) return badHeader("sparse map");
    frags.push_back({*off, *len});
  }
  return {};
}

base::Status TarReader::Impl::validateSparse() {
  if (logicalSize < 0) return badHeader("negative sparse size");
  int64_t end = 0, sum = 0;
  for (const auto& f : frags) {
    if (f.offset < 0 || f.length < 0 || f.offset < end || f.length > logicalSize - f.offset)
      return badHeader("sparse map");
    end = f.offset + f.length;
    sum += f.length;
  }
  if (sum != physRemaining) return badHeader("sparse map does not match the data");
  fragIdx = 0;
  logicalPos = 0;
  return {};
}

base::Result<std::optional<TarEntry>> TarReader::Impl::next() {
  if (ended) return std::optional<TarEntry>();
  bool endedInPadding = false;
  if (auto st = finishEntry(endedInPadding); !st) return st.error();
  if (endedInPadding) {
    ended = true;
    return std::optional<TarEntry>();
  }

  PaxRecords pax;
  bool havePax = false;
  std::string longName, longLink;
  bool haveLongName = false, haveLongLink = false;
  char blk[kBlock];
  for (;;) {
    auto k = in.readFull(blk, kBlock);
    if (!k) return k.error();
    if (*k == 0) {
      if (havePax || haveLongName || haveLongLink) return truncated();
      ended = true;
      return std::optional<TarEntry>();
    }
    if (*k < kBlock) return truncated();
    if (allZero(blk)) {
      auto k2 = in.readFull(blk, kBlock);
      if (!k2) return k2.error();
      if (*k2 == 0 || (*k2 == kBlock && allZero(blk))) {
        ended = true;
        return std::optional<TarEntry>();
      }
      if (*k2 < kBlock) return truncated();
      return badHeader("a zero block followed by data");
    }
    if (auto st = verifyChecksum(blk); !st) return st.error();
    const Format fmt = formatOf(blk);
    const char type = blk[156];
    auto size = tarNumber(field(blk, 124, 12));
    if (!size) return badHeader("size field");
    if (*size < 0) return badHeader("negative size");

    if (type == tartype::kPaxLocal) {
      auto data = readPaxRecords(*size);
      if (!data) return data.error();
      auto recs = parsePax(*data);
      if (!recs) return recs.error();
      mergePax(pax, std::move(*recs));
      havePax = true;
      continue;
    }
    if (type == tartype::kGnuLongName || type == tartype::kGnuLongLink) {
      auto data = readSpecial(*size);
      if (!data) return data.error();
      if (type == tartype::kGnuLongName) {
        longName = tarString(*data);
        haveLongName = true;
      } else {
        longLink = tarString(*data);
        haveLongLink = true;
      }
      continue;
    }

    TarEntry e;
    e.type = type;
    e.name = tarString(field(blk, 0, 100));
    if (fmt == Format::kUstar || fmt == Format::kStar) {
      std::string prefix = tarString(field(blk, 345, fmt == Format::kStar ? 131 : 155));
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    e.linkName = tarString(field(blk, 157, 100));
    auto mode = tarNumber(field(blk, 100, 8));
    if (!mode) return badHeader("mode field");
    e.mode = static_cast<uint32_t>(*mode) & 07777;
    // A damaged time is no reason to lose the entry: it just has none.
    if (auto mtime = tarNumber(field(blk, 136, 12))) {
      e.mtime.sec = *mtime;
      e.mtime.set = true;
    }
    int64_t phys = *size;

    if (type == tartype::kPaxGlobal) {
      // Only the data is consumed: global records change nothing here.
      physRemaining = phys;
      pad = blockPadding(phys);
      e.size = 0;
      if (auto st = finishEntry(endedInPadding); !st) return st.error();
      if (endedInPadding) ended = true;
      return std::optional<TarEntry>(std::move(e));
    }

    if (const std::string* v = findPax(pax, "path"); v != nullptr && !v->empty()) e.name = *v;
    if (const std::string* v = findPax(pax, "linkpath"); v != nullptr && !v->empty()) e.linkName = *v;
    // A time that is not a number leaves the header's.
    if (const std::string* v = findPax(pax, "mtime"); v != nullptr) {
      if (auto t = paxTime(*v)) e.mtime = *t;
    }
    if (const std::string* v = findPax(pax, "size"); v != nullptr && !v->empty()) {
      auto n = tarDecimal(*v);
      if (!n) return badHeader("pax size record");
      phys = *n;
    }
    if (haveLongName) e.name = longName;
    if (haveLongLink) e.linkName = longLink;
    if (e.type == tartype::kOldRegular)
      e.type = (!e.name.empty() && e.name.back() == '/') ? tartype::kDir : tartype::kRegular;
    if (headerOnly(e.type)) phys = 0;

    physRemaining = phys;
    pad = blockPadding(phys);
    e.size = phys;

    // Sparse layouts: old GNU in the header, or GNU's pax records.
    if (e.type == tartype::kGnuSparse) {
      if (fmt != Format::kGnu) return badHeader("sparse entry outside a GNU header");
      sparse = true;
      if (auto st = readOldGnuSparse(blk, e); !st) return st.error();
    } else if (havePax && e.type == tartype::kRegular) {
      const std::string* major = findPax(pax, "GNU.sparse.major");
      const std::string* minor = findPax(pax, "GNU.sparse.minor");
      const std::string* map = findPax(pax, "GNU.sparse.map");
      std::string ma = major ? *major : "", mi = minor ? *minor : "";
      bool v1 = false, isSparse = false;
      if (ma == "0" && (mi == "0" || mi == "1")) {
        isSparse = true;
      } else if (ma == "1" && mi == "0") {
        isSparse = v1 = true;
      } else if (ma.empty() && mi.empty() && map != nullptr && !map->empty()) {
        isSparse = true;
      } else if (!ma.empty() || !mi.empty()) {
        return badHeader("unknown sparse format version " + ma + "." + mi);
      }
      if (isSparse) {
        sparse = true;
        if (const std::string* v = findPax(pax, "GNU.sparse.name"); v != nullptr && !v->empty()) e.name = *v;
        const std::string* sz = findPax(pax, "GNU.sparse.size");
        if (sz == nullptr || sz->empty()) sz = findPax(pax, "GNU.sparse.realsize");
        if (sz != nullptr && !sz->empty()) {
          auto n = tarDecimal(*sz);
          if (!n) return badHeader("sparse size");
          e.size = *n;
        }
        auto st = v1 ? readSparseMap1x0() : readSparseMap0x(pax);
        if (!st) return st.error();
      }
    }
    if (sparse) {
      e.sparse = true;
      logicalSize = e.size;
      if (auto st = validateSparse(); !st) return st.error();
    }
    return std::optional<TarEntry>(std::move(e));
  }
}

base::Result<size_t> TarReader::Impl::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (!sparse) {
    if (physRemaining <= 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), physRemaining));
    auto k = in.readSome(buf, want);
    if (!k) return k.error();
    if (*k == 0) return truncated();
    physRemaining -= static_cast<int64_t>(*k);
    return *k;
  }
  if (logicalPos >= logicalSize) return size_t{0};
  while (fragIdx < frags.size() && logicalPos >= frags[fragIdx].offset + frags[fragIdx].length) ++fragIdx;
  if (fragIdx < frags.size() && logicalPos >= frags[fragIdx].offset) {
    int64_t left = frags[fragIdx].offset + frags[fragIdx].length - logicalPos;
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
    auto k = in.readSome(buf, want);
    if (!k) return k.error();
    if (*k == 0) return truncated();
    physRemaining -= static_cast<int64_t>(*k);
    logicalPos += static_cast<int64_t>(*k);
    return *k;
  }
  int64_t holeEnd = fragIdx < frags.size() ? frags[fragIdx].offset : logicalSize;
  size_t z = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), holeEnd - logicalPos));
  std::memset(buf, 0, z);
  logicalPos += static_cast<int64_t>(z);
  return z;
}

int64_t TarReader::holeAhead() {
  Impl& m = *impl_;
  if (!m.sparse || m.logicalPos >= m.logicalSize) return 0;
  while (m.fragIdx < m.frags.size() && m.logicalPos >= m.frags[m.fragIdx].offset + m.frags[m.fragIdx].length)
    ++m.fragIdx;
  if (m.fragIdx < m.frags.size() && m.logicalPos >= m.frags[m.fragIdx].offset) return 0;
  int64_t holeEnd = m.fragIdx < m.frags.size() ? m.frags[m.fragIdx].offset : m.logicalSize;
  return holeEnd - m.logicalPos;
}

void TarReader::skipHole(int64_t n) {
  int64_t h = holeAhead();
  impl_->logicalPos += std::min(n, h);
}

TarReader::TarReader(base::Reader& in) : impl_(std::make_unique<Impl>(in)) {}
TarReader::~TarReader() = default;

base::Result<std::optional<TarEntry>> TarReader::next() { return impl_->next(); }
base::Result<size_t> TarReader::read(char* buf, size_t n) { return impl_->read(buf, n); }

}  // namespace pkg::unpack::formats

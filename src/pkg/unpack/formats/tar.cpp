#include "pkg/unpack/formats/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/buffered_input.h"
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

// The headers are read through a buffer this large; the writers take data
// in pieces as large, which go straight from the stream below.
constexpr size_t kBufferSize = 256 * 1024;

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

// What the headers before an entry's own said about it.
struct Pending {
  PaxRecords pax;
  bool havePax = false;
  std::optional<std::string> longName, longLink;
  bool any() const { return havePax || longName || longLink; }
};

// The entry's name: the name field, after the ustar prefix where there is one.
std::string headerName(const char* blk, Format fmt) {
  std::string name = tarString(field(blk, 0, 100));
  if (fmt != Format::kUstar && fmt != Format::kStar) return name;
  std::string prefix = tarString(field(blk, 345, fmt == Format::kStar ? 131 : 155));
  return prefix.empty() ? name : prefix + "/" + name;
}

// The entry as its own header block describes it.
base::Result<TarEntry> headerFields(const char* blk, Format fmt) {
  TarEntry e;
  e.type = blk[156];
  e.name = headerName(blk, fmt);
  e.linkName = tarString(field(blk, 157, 100));
  auto mode = tarNumber(field(blk, 100, 8));
  if (!mode) return badHeader("mode field");
  e.mode = static_cast<uint32_t>(*mode) & 07777;
  // A damaged time is no reason to lose the entry: it just has none.
  if (auto mtime = tarNumber(field(blk, 136, 12))) {
    e.mtime.sec = *mtime;
    e.mtime.set = true;
  }
  auto uid = tarNumber(field(blk, 108, 8));
  auto gid = tarNumber(field(blk, 116, 8));
  if (uid && gid && *uid >= 0 && *gid >= 0 && *uid <= UINT32_MAX && *gid <= UINT32_MAX) {
    e.uid = static_cast<uint32_t>(*uid);
    e.gid = static_cast<uint32_t>(*gid);
    e.owner = true;
  }
  return e;
}

// Applies what pax records and GNU long names override; returns the size of
// the data stored after the header (none for the kinds that have none).
base::Result<int64_t> applyPending(TarEntry& e, const Pending& pending, int64_t size) {
  const PaxRecords& pax = pending.pax;
  if (const std::string* v = findPax(pax, "path"); v != nullptr && !v->empty()) e.name = *v;
  if (const std::string* v = findPax(pax, "linkpath"); v != nullptr && !v->empty()) e.linkName = *v;
  // A time that is not a number leaves the header's.
  if (const std::string* v = findPax(pax, "mtime"); v != nullptr) {
    if (auto t = paxTime(*v)) e.mtime = *t;
  }
  for (auto [key, id] : {std::pair<std::string_view, uint32_t*>{"uid", &e.uid}, {"gid", &e.gid}}) {
    const std::string* v = findPax(pax, key);
    if (v == nullptr || v->empty()) continue;
    auto n = tarDecimal(*v);
    if (n && *n >= 0 && *n <= UINT32_MAX) *id = static_cast<uint32_t>(*n);
  }
  if (const std::string* v = findPax(pax, "size"); v != nullptr && !v->empty()) {
    auto n = tarDecimal(*v);
    if (!n) return badHeader("pax size record");
    size = *n;
  }
  if (pending.longName) e.name = *pending.longName;
  if (pending.longLink) e.linkName = *pending.longLink;
  if (e.type == tartype::kOldRegular)
    e.type = (!e.name.empty() && e.name.back() == '/') ? tartype::kDir : tartype::kRegular;
  return headerOnly(e.type) ? 0 : size;
}

enum class PaxSparse { kNone, kMap0x, kBlocks1x0 };

// Which of GNU's pax sparse layouts the records describe, if any.
base::Result<PaxSparse> paxSparseLayout(const PaxRecords& pax) {
  const std::string* major = findPax(pax, "GNU.sparse.major");
  const std::string* minor = findPax(pax, "GNU.sparse.minor");
  const std::string* map = findPax(pax, "GNU.sparse.map");
  std::string ma = major ? *major : "", mi = minor ? *minor : "";
  if (ma == "0" && (mi == "0" || mi == "1")) return PaxSparse::kMap0x;
  if (ma == "1" && mi == "0") return PaxSparse::kBlocks1x0;
  if (ma.empty() && mi.empty() && map != nullptr && !map->empty()) return PaxSparse::kMap0x;
  if (!ma.empty() || !mi.empty()) return badHeader("unknown sparse format version " + ma + "." + mi);
  return PaxSparse::kNone;
}

// Where a position stands in a sparse layout: inside a fragment with `data`
// bytes of it left, or in a hole `hole` bytes long.
struct SparseSpan {
  int64_t data = 0;
  int64_t hole = 0;
};

}  // namespace

struct TarReader::Impl {
  explicit Impl(base::Reader& r) : in(r, kBufferSize) {}

  base::BufferedInput in;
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
  SparseSpan spanAt();

  // The steps of next(): a header block, then one step per kind of header.
  base::Result<bool> readHeader(char* blk, const Pending& pending);
  base::Result<bool> endAfterZeroBlock(char* blk);
  base::Status readPaxHeader(int64_t size, Pending& pending);
  base::Status readLongName(char type, int64_t size, Pending& pending);
  base::Result<TarEntry> entryOf(const char* blk, int64_t size, const Pending& pending);
  base::Result<TarEntry> globalHeader(TarEntry e, int64_t size);
  base::Status readSparseLayout(const char* blk, Format fmt, const Pending& pending, TarEntry& e);
  base::Status readPaxSparse(const PaxRecords& pax, TarEntry& e);

  base::Status finishEntry();
  base::Status readExact(char* dst, size_t n);
  base::Status skipExact(int64_t n);
  base::Result<size_t> readData(char* buf, size_t n);
  base::Result<std::string> readSpecial(int64_t size);
  base::Result<std::string> readPaxRecords(int64_t size);
  base::Status readOldGnuSparse(const char* blk, TarEntry& e);
  base::Status readSparseMap1x0();
  base::Status readSparseMap0x(const PaxRecords& pax);
  base::Status validateSparse();
};

// Reads exactly n bytes; a stream that ends first is a cut-off archive.
base::Status TarReader::Impl::readExact(char* dst, size_t n) {
  auto k = base::readFull(in, dst, n);
  if (!k) return k.error();
  if (*k < n) return truncated();
  return {};
}

base::Status TarReader::Impl::skipExact(int64_t n) {
  auto k = in.skip(static_cast<uint64_t>(n));
  if (!k) return k.error();
  if (!*k) return truncated();
  return {};
}

// Passes what is left of the current entry's data and its padding.
base::Status TarReader::Impl::finishEntry() {
  if (physRemaining > 0) {
    if (auto st = skipExact(physRemaining); !st) return st;
  }
  physRemaining = 0;
  sparse = false;
  frags.clear();
  if (pad > 0) {
    auto k = in.skip(static_cast<uint64_t>(pad));
    if (!k) return k.error();
    // The data is complete; a stream that stops inside the padding ends cleanly.
    if (!*k) ended = true;
  }
  pad = 0;
  return {};
}

base::Result<std::string> TarReader::Impl::readSpecial(int64_t size) {
  if (size > kMaxSpecial) return badHeader("extended header too large");
  std::string data(static_cast<size_t>(size), '\0');
  if (auto st = readExact(data.data(), data.size()); !st) return st.error();
  if (auto st = skipExact(blockPadding(size)); !st) return st.error();
  return data;
}

// Whether a pax key is one this reader acts on.
bool paxKeyUsed(std::string_view key) {
  return key == "path" || key == "linkpath" || key == "size" || key == "mtime" || key == "uid" || key == "gid" ||
         key.rfind("GNU.sparse.", 0) == 0;
}

// The records of a pax header whose keys the reader uses, as they stand;
// the values of other keys are skipped as they stream past, however large.
base::Result<std::string> TarReader::Impl::readPaxRecords(int64_t size) {
  auto bad = [] { return base::Error("tar: invalid pax record"); };
  std::string kept;
  int64_t left = size;
  auto take = [&](char* dst, int64_t n) -> base::Status {
    if (auto st = readExact(dst, static_cast<size_t>(n)); !st) return st;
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
      if (auto st = skipExact(rest - 1); !st) return st.error();
      left -= rest - 1;
    }
    if (auto st = take(&c, 1); !st) return st.error();
    if (c != '\n') return bad();
  }
  if (auto st = skipExact(blockPadding(size)); !st) return st.error();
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
    if (auto st = readExact(ext, kBlock); !st) return st;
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
        if (auto st = readExact(blk, kBlock); !st) return st.error();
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
  if (auto st = finishEntry(); !st) return st.error();
  Pending pending;
  char blk[kBlock];
  while (!ended) {
    auto got = readHeader(blk, pending);
    if (!got) return got.error();
    if (!*got) break;
    auto size = tarNumber(field(blk, 124, 12));
    if (!size) return badHeader("size field");
    if (*size < 0) return badHeader("negative size");
    const char type = blk[156];
    if (type == tartype::kPaxLocal) {
      if (auto st = readPaxHeader(*size, pending); !st) return st.error();
    } else if (type == tartype::kGnuLongName || type == tartype::kGnuLongLink) {
      if (auto st = readLongName(type, *size, pending); !st) return st.error();
    } else {
      auto e = entryOf(blk, *size, pending);
      if (!e) return e.error();
      return std::optional<TarEntry>(std::move(*e));
    }
  }
  return std::optional<TarEntry>();
}

// Reads the next header block and checks it; false at the end of the archive.
base::Result<bool> TarReader::Impl::readHeader(char* blk, const Pending& pending) {
  auto k = base::readFull(in, blk, kBlock);
  if (!k) return k.error();
  if (*k == 0) {
    if (pending.any()) return truncated();
    ended = true;
    return false;
  }
  if (*k < kBlock) return truncated();
  if (allZero(blk)) return endAfterZeroBlock(blk);
  if (auto st = verifyChecksum(blk); !st) return st.error();
  return true;
}

// A zero block ends the archive when a second one or the end of the stream
// follows it.
base::Result<bool> TarReader::Impl::endAfterZeroBlock(char* blk) {
  auto k = base::readFull(in, blk, kBlock);
  if (!k) return k.error();
  if (*k == 0 || (*k == kBlock && allZero(blk))) {
    ended = true;
    return false;
  }
  if (*k < kBlock) return truncated();
  return badHeader("a zero block followed by data");
}

base::Status TarReader::Impl::readPaxHeader(int64_t size, Pending& pending) {
  auto data = readPaxRecords(size);
  if (!data) return data.error();
  auto recs = parsePax(*data);
  if (!recs) return recs.error();
  mergePax(pending.pax, std::move(*recs));
  pending.havePax = true;
  return {};
}

base::Status TarReader::Impl::readLongName(char type, int64_t size, Pending& pending) {
  auto data = readSpecial(size);
  if (!data) return data.error();
  (type == tartype::kGnuLongName ? pending.longName : pending.longLink) = tarString(*data);
  return {};
}

// The entry of a header that is not about the next one.
base::Result<TarEntry> TarReader::Impl::entryOf(const char* blk, int64_t size, const Pending& pending) {
  const Format fmt = formatOf(blk);
  auto e = headerFields(blk, fmt);
  if (!e) return e.error();
  if (e->type == tartype::kPaxGlobal) return globalHeader(std::move(*e), size);
  auto phys = applyPending(*e, pending, size);
  if (!phys) return phys.error();
  physRemaining = *phys;
  pad = blockPadding(*phys);
  e->size = *phys;
  if (auto st = readSparseLayout(blk, fmt, pending, *e); !st) return st.error();
  return e;
}

// A global pax header comes out with no data: only its records are
// consumed, and they change nothing here.
base::Result<TarEntry> TarReader::Impl::globalHeader(TarEntry e, int64_t size) {
  physRemaining = size;
  pad = blockPadding(size);
  e.size = 0;
  if (auto st = finishEntry(); !st) return st.error();
  return e;
}

// Sparse layouts: old GNU in the header, or GNU's pax records.
base::Status TarReader::Impl::readSparseLayout(const char* blk, Format fmt, const Pending& pending, TarEntry& e) {
  if (e.type == tartype::kGnuSparse) {
    if (fmt != Format::kGnu) return badHeader("sparse entry outside a GNU header");
    sparse = true;
    if (auto st = readOldGnuSparse(blk, e); !st) return st;
  } else if (pending.havePax && e.type == tartype::kRegular) {
    if (auto st = readPaxSparse(pending.pax, e); !st) return st;
  }
  if (!sparse) return {};
  e.sparse = true;
  logicalSize = e.size;
  return validateSparse();
}

base::Status TarReader::Impl::readPaxSparse(const PaxRecords& pax, TarEntry& e) {
  auto layout = paxSparseLayout(pax);
  if (!layout) return layout.error();
  if (*layout == PaxSparse::kNone) return {};
  sparse = true;
  if (const std::string* v = findPax(pax, "GNU.sparse.name"); v != nullptr && !v->empty()) e.name = *v;
  const std::string* sz = findPax(pax, "GNU.sparse.size");
  if (sz == nullptr || sz->empty()) sz = findPax(pax, "GNU.sparse.realsize");
  if (sz != nullptr && !sz->empty()) {
    auto n = tarDecimal(*sz);
    if (!n) return badHeader("sparse size");
    e.size = *n;
  }
  return *layout == PaxSparse::kBlocks1x0 ? readSparseMap1x0() : readSparseMap0x(pax);
}

// The stored bytes of the current entry, up to n of them.
base::Result<size_t> TarReader::Impl::readData(char* buf, size_t n) {
  auto k = in.read(buf, n);
  if (!k) return k.error();
  if (*k == 0) return truncated();
  physRemaining -= static_cast<int64_t>(*k);
  return *k;
}

base::Result<size_t> TarReader::Impl::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (!sparse) {
    if (physRemaining <= 0) return size_t{0};
    return readData(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), physRemaining)));
  }
  if (logicalPos >= logicalSize) return size_t{0};
  SparseSpan span = spanAt();
  if (span.data > 0) {
    auto k = readData(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), span.data)));
    if (k) logicalPos += static_cast<int64_t>(*k);
    return k;
  }
  size_t z = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), span.hole));
  std::memset(buf, 0, z);
  logicalPos += static_cast<int64_t>(z);
  return z;
}

// Moves past the fragments that end at or before logicalPos (before the end
// of the entry) and says what lies there.
SparseSpan TarReader::Impl::spanAt() {
  while (fragIdx < frags.size() && logicalPos >= frags[fragIdx].offset + frags[fragIdx].length) ++fragIdx;
  if (fragIdx < frags.size() && logicalPos >= frags[fragIdx].offset)
    return {frags[fragIdx].offset + frags[fragIdx].length - logicalPos, 0};
  int64_t holeEnd = fragIdx < frags.size() ? frags[fragIdx].offset : logicalSize;
  return {0, holeEnd - logicalPos};
}

int64_t TarReader::holeAhead() {
  Impl& m = *impl_;
  if (!m.sparse || m.logicalPos >= m.logicalSize) return 0;
  return m.spanAt().hole;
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

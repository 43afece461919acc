/*
 * Builds tar and zip archives byte by byte in memory and turns unpacked trees into text that tests
 * can compare. TarWriter appends each header and its padded data straight to one string, so
 * entries appear in call order and end() belongs last. ZipWriter appends local headers and data in
 * add() but keeps a record of each entry, because finish() writes the central directory after all
 * the data. The remaining helpers run code or shell commands and report what came out: captured
 * standard error, an exit status, or a sorted listing with content hashes.
 */
#include "unpack/writers.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/guards.h"

namespace unpacktest {

namespace {

// len-1 octal digits and a NUL.
void putOctal(char* f, size_t len, uint64_t v) {
  // Fills from the last digit backwards; testing before the decrement lets the unsigned index
  // reach 0 without wrapping. Mode 0644 in an 8-byte field becomes "0000644" and a NUL, and digits
  // too high for the field are dropped.
  for (size_t i = len - 1; i-- > 0;) {
    f[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  f[len - 1] = '\0';
}

// Relies on the block being zeroed beforehand: a short string ends in NULs, one that fills the
// field has no terminator, and a longer one is cut.
void putStr(char* f, size_t len, const std::string& s) { std::memcpy(f, s.data(), std::min(len, s.size())); }

void le16(std::string& o, uint16_t v) {
  o.push_back(static_cast<char>(v & 0xff));
  o.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void le64(std::string& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

void TarWriter::header(const TarHeader& h) {
  char b[512];
  std::memset(b, 0, sizeof b);
  putStr(b, 100, h.name);
  putOctal(b + 100, 8, h.mode);
  putOctal(b + 108, 8, 1000);
  putOctal(b + 116, 8, 1000);
  // A negative size means "take the data's length", which only entry() can resolve; a direct call
  // to header() writes 0 instead.
  int64_t size = h.size < 0 ? 0 : h.size;
  if (h.base256Size) {
    // The high bit of the first byte marks a binary size, and the other eleven bytes hold it
    // big-endian: 512 puts 2 in b[134] and 0 in b[135].
    b[124] = static_cast<char>(0x80);
    uint64_t v = static_cast<uint64_t>(size);
    for (int i = 11; i >= 1; --i) {
      b[124 + i] = static_cast<char>(v & 0xff);
      v >>= 8;
    }
  } else {
    putOctal(b + 124, 12, static_cast<uint64_t>(size));
  }
  putOctal(b + 136, 12, 1700000000);
  b[156] = h.type;
  putStr(b + 157, 100, h.linkName);
  switch (h.format) {
    case TarFormat::kUstar:
      // The literal is split so that the zeros of the version stay characters; joined, "\000"
      // would be read as a single octal escape.
      std::memcpy(b + 257, "ustar\0" "00", 8);
      putStr(b + 345, 155, h.prefix);
      break;
    case TarFormat::kGnu:
      std::memcpy(b + 257, "ustar  \0", 8);
      break;
    case TarFormat::kV7:
      break;
  }
  if (h.tweak) h.tweak(b);
  // The checksum counts its own field as eight spaces, so they must be in place before summing.
  // Whatever a tweak wrote there is overwritten.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (h.badChecksum) sum += 1;
  // Six digits, a NUL and then a space. The largest possible sum, 512 * 255 = 130560, is 377000 in
  // octal and still fits.
  putOctal(b + 148, 7, sum);
  b[155] = ' ';
  out_.append(b, sizeof b);
}

void TarWriter::data(const std::string& d) {
  out_ += d;
  // The outer remainder keeps full blocks from gaining an extra one: 513 bytes get 511 of padding,
  // 512 get none.
  out_.append((512 - d.size() % 512) % 512, '\0');
}

void TarWriter::entry(TarHeader h, const std::string& d) {
  // An explicit size is kept even when it disagrees with the data, so a test can declare a false
  // length.
  if (h.size < 0) h.size = static_cast<int64_t>(d.size());
  header(h);
  data(d);
}

void TarWriter::file(const std::string& name, const std::string& d, uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.mode = mode;
  entry(h, d);
}

void TarWriter::dir(const std::string& name, uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.type = '5';
  h.mode = mode;
  entry(h);
}

void TarWriter::symlink(const std::string& name, const std::string& target) {
  TarHeader h;
  h.name = name;
  h.type = '2';
  h.linkName = target;
  h.mode = 0777;
  entry(h);
}

void TarWriter::hardlink(const std::string& name, const std::string& target) {
  TarHeader h;
  h.name = name;
  h.type = '1';
  h.linkName = target;
  entry(h);
}

// The leading number counts its own digits, so it is found by repetition. For path=ab the body has
// 9 bytes: the guess 10 gives an 11-byte record, and 11 then matches itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t n = body.size() + 1;
  for (;;) {
    std::string rec = std::to_string(n) + body;
    if (rec.size() == n) return rec;
    n = rec.size();
  }
}

void TarWriter::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string d;
  for (const auto& [k, v] : records) d += paxRecord(k, v);
  TarHeader h;
  h.name = "PaxHeaders/x";
  h.type = type;
  entry(h, d);
}

void TarWriter::gnuLong(char type, const std::string& value) {
  TarHeader h;
  h.name = "././@LongLink";
  h.type = type;
  h.format = TarFormat::kGnu;
  // The terminating NUL is part of the data and counts in the size: a 120-byte name declares 121.
  entry(h, value + std::string(1, '\0'));
}

void TarWriter::end() { out_.append(1024, '\0'); }

uint32_t crc32Of(const std::string& d) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

void ZipWriter::add(const ZipEntryOptions& s) {
  // The offset is taken before anything is appended, so it points at this entry's local header.
  // The CRC covers the uncompressed data; csize is filled in after compression.
  Central c{s, crc32Of(s.data), 0, s.data.size(), out_.size()};
  if (s.badCrc) c.crc ^= 0x1;
  std::string body;
  switch (s.method) {
    case 8: body = deflateRawOf(s.data); break;
    case 12: body = bzip2Of(s.data); break;
    case 93: body = zstdOf(s.data); break;
    case 95: body = xzOf(s.data); break;
    // Any other method number is still recorded in the headers, while the bytes go in unchanged.
    default: body = s.data; break;
  }
  c.csize = body.size();
  std::string extra;
  // The extra field holds the uncompressed size first, the reverse of the fixed header below,
  // whose 32-bit sizes are then all ones to send the reader here.
  if (s.zip64) {
    le16(extra, 0x0001);
    le16(extra, 16);
    le64(extra, c.usize);
    le64(extra, c.csize);
  }
  le32(out_, s.badLocalHeader ? 0x04034b51 : 0x04034b50);
  le16(out_, s.zip64 ? 45 : 20);
  le16(out_, s.flags);
  le16(out_, s.method);
  le16(out_, 0);
  // An MS-DOS date: day 1, month 1, year 0 counted from 1980.
  le16(out_, 0x21);
  le32(out_, c.crc);
  le32(out_, s.zip64 ? 0xffffffffu : static_cast<uint32_t>(c.csize));
  le32(out_, s.zip64 ? 0xffffffffu : static_cast<uint32_t>(c.usize));
  le16(out_, static_cast<uint16_t>(s.name.size()));
  le16(out_, static_cast<uint16_t>(extra.size()));
  out_ += s.name;
  out_ += extra;
  out_ += body;
  central_.push_back(c);
}

std::string ZipWriter::finish(bool zip64End, const std::string& comment, bool reversed) {
  // Works on a copy, so finishing leaves the writer unchanged and can be repeated with other
  // options.
  std::string out = out_;
  uint64_t cdStart = out.size();
  std::vector<Central> order = central_;
  if (reversed) std::reverse(order.begin(), order.end());
  for (const auto& c : order) {
    std::string extra;
    if (c.options.zip64) {
      le16(extra, 0x0001);
      le16(extra, 24);
      le64(extra, c.usize);
      le64(extra, c.csize);
      le64(extra, c.offset);
    }
    le32(out, 0x02014b50);
    // The shift binds before the OR: creator 3 gives 0x032d.
    le16(out, static_cast<uint16_t>(c.options.creator << 8 | 45));
    le16(out, c.options.zip64 ? 45 : 20);
    le16(out, c.options.flags);
    le16(out, c.options.method);
    le16(out, 0);
    le16(out, 0x21);
    le32(out, c.crc);
    le32(out, c.options.zip64 ? 0xffffffffu : static_cast<uint32_t>(c.csize));
    le32(out, c.options.zip64 ? 0xffffffffu : static_cast<uint32_t>(c.usize));
    le16(out, static_cast<uint16_t>(c.options.name.size()));
    le16(out, static_cast<uint16_t>(extra.size()));
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, c.options.externalAttrs);
    le32(out, c.options.zip64 ? 0xffffffffu : static_cast<uint32_t>(c.offset));
    out += c.options.name;
    out += extra;
  }
  uint64_t cdSize = out.size() - cdStart;
  if (zip64End) {
    uint64_t end64 = out.size();
    le32(out, 0x06064b50);
    // Counts the bytes after this field: two 16-bit, two 32-bit and four 64-bit values make 44.
    le64(out, 44);
    le16(out, 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(out, central_.size());
    le64(out, central_.size());
    le64(out, cdSize);
    le64(out, cdStart);
    le32(out, 0x07064b50);
    le32(out, 0);
    le64(out, end64);
    le32(out, 1);
  }
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, zip64End ? 0xffff : static_cast<uint16_t>(central_.size()));
  le16(out, zip64End ? 0xffff : static_cast<uint16_t>(central_.size()));
  le32(out, zip64End ? 0xffffffffu : static_cast<uint32_t>(cdSize));
  le32(out, zip64End ? 0xffffffffu : static_cast<uint32_t>(cdStart));
  le16(out, static_cast<uint16_t>(comment.size()));
  out += comment;
  return out;
}

std::string captureStderr(const std::function<void()>& f) {
  char tmpl[] = "/tmp/unpack-stderr-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(tmpl);
  {
    // The inner block ends the swap before the file is rewound and read.
    testsupport::FdSwap swap(2, fd);
    f();
  }
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t k;
  while ((k = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
  ::close(fd);
  return out;
}

}  // namespace unpacktest

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/files.h"

namespace unpacktest {

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

namespace {

void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  for (const auto& name : testsupport::listDir(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + r;
    struct stat st;
    // lstat describes a link itself instead of following it; an entry that cannot be examined is
    // left out of the listing.
    if (::lstat(full.c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      out.push_back(r + " d " + mode);
      walk(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = ::readlink(full.c_str(), buf, sizeof buf);
      out.push_back(r + " l -> " + std::string(buf, k > 0 ? static_cast<size_t>(k) : 0));
    } else {
      // Everything that is neither directory nor link lands here. Sixteen hex digits are the first
      // 8 bytes of the hash.
      out.push_back(r + " f " + mode + " " + sha256Hex(testsupport::readFile(full)).substr(0, 16));
    }
  }
}

}  // namespace

// Sorting makes the text independent of listing order. Owners, times and hard-link identity are
// not part of it, so trees differing only in those compare equal.
std::string describeTree(const std::string& dir) {
  std::vector<std::string> lines;
  walk(dir, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

int sh(const std::string& command) {
  int st = std::system(command.c_str());
  // A command ended by a signal, or one that could not be started, gives -1, which no real exit
  // status equals.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace unpacktest

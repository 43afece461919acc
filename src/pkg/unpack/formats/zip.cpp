/*
 * Finds the central directory by searching back from the end of the file, turns its records into
 * ZipEntry values, and later opens single entries as checked streams. Control starts in open,
 * which locates the end record, turns to the Zip64 one when a field is saturated, works out how
 * many bytes precede the archive, and walks the directory with readCentralEntry. openEntry then
 * adds that same base to an entry's offset and stacks a file window, a codec where the method
 * needs one, and a checksum layer. All of them read through one descriptor, which must stay open
 * while such a stream is in use.
 */
#include "pkg/unpack/formats/zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/buffered_input.h"
#include "base/fdio.h"
#include "pkg/unpack/codecs/codecs.h"

namespace pkg::unpack::formats {

namespace {

// Signatures as le32 yields them: kSigLocal stands in the file as the bytes 50 4b 03 04.
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;
// Lengths of the fixed parts; names, extra fields and comments follow them, sized by 16-bit fields
// inside.
constexpr size_t kEndLen = 22;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;

base::Error notZip() { return base::Error("zip: not a valid zip file"); }

// A window of the file read with pread, so entries never share a position.
class SectionReader : public base::Reader {
 public:
  SectionReader(int fd, uint64_t off, uint64_t len, std::string path)
      : fd_(fd), off_(off), left_(len), path_(std::move(path)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // The window's own end is a normal end of stream, unlike a file that ends inside the window,
    // which is an error below.
    if (left_ == 0 || n == 0) return size_t{0};
    auto k = base::preadSome(fd_, buf, static_cast<size_t>(std::min<uint64_t>(n, left_)), off_, path_);
    if (!k) return k.error();
    if (*k == 0) return base::Error("zip: unexpected end of file");
    off_ += *k;
    left_ -= *k;
    return *k;
  }

 private:
  int fd_;
  uint64_t off_;
  uint64_t left_;
  std::string path_;
};

// Reads exactly n bytes at off, or fails.
base::Status preadFull(int fd, void* buf, size_t n, uint64_t off, const std::string& path) {
  // The window is exactly n bytes long, so a file that is too short surfaces as the window's read
  // error and not as a short count.
  SectionReader section(fd, off, n, path);
  auto k = base::readFull(section, static_cast<char*>(buf), n);
  if (!k) return k.error();
  return {};
}

// Passes data through while counting and summing it; the verdict falls on the read that meets the
// end, so a caller must read until it gets 0 or an error to have the entry verified.
class ChecksumReader : public base::Reader {
 public:
  ChecksumReader(std::unique_ptr<base::Reader> inner, uint32_t crc, uint64_t size)
      : inner_(std::move(inner)), want_(crc), size_(size) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // An empty request must not reach the end test below, where a count of 0 means the data is
    // over.
    if (n == 0) return size_t{0};
    auto k = inner_->read(buf, n);
    if (!k) return k.error();
    if (*k == 0) {
      if (done_ < size_) return base::Error("zip: unexpected end of entry data");
      if (static_cast<uint32_t>(crc_) != want_) return base::Error("zip: checksum error");
      return size_t{0};
    }
    done_ += *k;
    // Fails as soon as the excess shows, without waiting for the end: with a size of 10 and 8
    // bytes done, a chunk of 4 makes 12 and is refused.
    if (done_ > size_) return base::Error("zip: entry data longer than its recorded size");
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), *k);
    return *k;
  }

 private:
  std::unique_ptr<base::Reader> inner_;
  uint32_t want_;
  uint64_t size_;
  uint64_t done_ = 0;
  uLong crc_ = ::crc32_z(0, nullptr, 0);
};

// The next n bytes of the central directory; running past its end means
// the directory is not what the end record says.
base::Status takeCentral(base::BufferedInput& in, void* dst, size_t n) {
  auto k = base::readFull(in, static_cast<char*>(dst), n);
  if (!k) return k.error();
  if (*k < n) return notZip();
  return {};
}

// MS-DOS date and time fields, in local time, to two seconds.
ModTime dosTime(uint16_t date, uint16_t time) {
  ModTime m;
  struct tm tm {};
  // Years count from 1980 and tm_year from 1900, hence 80. Date 0x5a21 gives 45 + 80 = 125, month
  // 1 and day 1, so 1 January 2025; time 0x6bc5 gives 13:30:10.
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 0xf) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3f;
  tm.tm_sec = (time & 0x1f) * 2;
  // Leaves it to mktime to decide whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  // A zero month or day, as in an all-zero date, is no real date; mktime would normalize it into
  // the previous month or year, so the time stays unset.
  if (tm.tm_mon < 0 || tm.tm_mday == 0) return m;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return m;
  m.sec = static_cast<int64_t>(t);
  m.set = true;
  return m;
}

base::Status readCentralEntry(base::BufferedInput& in, ZipEntry& e) {
  unsigned char h[kCentralLen];
  if (auto st = takeCentral(in, h, sizeof h); !st) return st;
  if (base::le32(h) != kSigCentral) return notZip();
  e.madeBy = base::le16(h + 4);
  e.flags = base::le16(h + 8);
  e.method = base::le16(h + 10);
  e.mtime = dosTime(base::le16(h + 14), base::le16(h + 12));
  e.crc32 = base::le32(h + 16);
  uint32_t csize = base::le32(h + 20), usize = base::le32(h + 24);
  size_t nameLen = base::le16(h + 28), extraLen = base::le16(h + 30), commentLen = base::le16(h + 32);
  e.externalAttrs = base::le32(h + 38);
  uint32_t offset = base::le32(h + 42);
  // Name, extra fields and comment are read in one go. The comment is not kept, but it must be
  // consumed for the next record to start at the right byte.
  std::vector<unsigned char> var(nameLen + extraLen + commentLen);
  if (auto st = takeCentral(in, var.data(), var.size()); !st) return st;
  e.name.assign(reinterpret_cast<const char*>(var.data()), nameLen);
  e.compressedSize = csize;
  e.uncompressedSize = usize;
  e.localHeaderOffset = offset;
  // A 32-bit field of all ones says that its real value is in the Zip64 extra field.
  bool needU = usize == 0xffffffff, needC = csize == 0xffffffff, needO = offset == 0xffffffff;
  const unsigned char* x = var.data() + nameLen;
  size_t left = extraLen;
  // Unix seconds, where the extra fields give them: the extended
  // timestamp first, else Info-ZIP's older Unix field, else the MS-DOS time.
  std::optional<uint32_t> extended, infoZipUnix;
  // Walks id, length and payload triples; fewer than 4 bytes left over cannot hold a header and
  // are ignored.
  while (left >= 4) {
    uint16_t id = base::le16(x), len = base::le16(x + 2);
    x += 4;
    left -= 4;
    if (len > left) return notZip();
    // Extended timestamp: flags, then the modification time first.
    if (id == 0x5455 && len >= 5 && (x[0] & 0x01) != 0) extended = base::le32(x + 1);
    // Info-ZIP Unix: access time, modification time (then, locally, owner).
    if (id == 0x5855 && len >= 8) infoZipUnix = base::le32(x + 4);
    // Zip64 values are packed in a fixed order, with those not needed left out: if just the offset
    // is saturated, the first 8 bytes are the offset. Clearing each need flag keeps a second such
    // field from overwriting the value.
    if (id == 0x0001) {
      const unsigned char* f = x;
      size_t fl = len;
      auto take64 = [&](uint64_t& out) -> bool {
        if (fl < 8) return false;
        out = base::le64(f);
        f += 8;
        fl -= 8;
        return true;
      };
      if (needU) {
        if (!take64(e.uncompressedSize)) return notZip();
        needU = false;
      }
      if (needC) {
        if (!take64(e.compressedSize)) return notZip();
        needC = false;
      }
      if (needO) {
        if (!take64(e.localHeaderOffset)) return notZip();
        needO = false;
      }
    }
    x += len;
    left -= len;
  }
  // An uncompressed size of exactly 2^32-1 may be genuine in an old archive.
  if (needC || needO) return notZip();
  if (extended || infoZipUnix) {
    e.mtime.sec = extended ? *extended : *infoZipUnix;
    e.mtime.nsec = 0;
    e.mtime.set = true;
  }
  return {};
}

}  // namespace

ZipMode zipModeOf(const ZipEntry& e) {
  ZipMode m;
  const bool slash = !e.name.empty() && e.name.back() == '/';
  switch (e.madeBy >> 8) {
    case 3:    // Unix
    case 19: {  // macOS
      // The upper half is a Unix st_mode: 0x81a4 is octal 100644, a regular file with permissions
      // 0644.
      uint32_t u = e.externalAttrs >> 16;
      m.perm = u & 07777;
      m.dir = (u & S_IFMT) == S_IFDIR;
      m.symlink = (u & S_IFMT) == S_IFLNK;
      break;
    }
    case 0:    // MS-DOS, FAT
    case 10:   // NTFS, as the format's note numbers it
    case 11:   // NTFS, as some writers number it
    case 14: {  // VFAT
      // Some writers mark directories by the name alone: they get the directory bits too.
      m.dir = (e.externalAttrs & 0x10) != 0 || slash;
      m.perm = m.dir ? 0777 : 0666;
      // The read-only attribute drops the write bits: 0666 becomes 0444, and 0777 becomes 0555.
      if ((e.externalAttrs & 0x01) != 0) m.perm &= ~0222u;
      break;
    }
    default:
      break;
  }
  // A trailing slash outranks the attributes, whichever system wrote them.
  if (slash) {
    m.dir = true;
    m.symlink = false;
  }
  return m;
}

base::Result<ZipArchive> ZipArchive::open(int fd, uint64_t size, std::string path) {
  if (size < kEndLen) return notZip();
  // The end record lies in the last 64 KiB (its comment) plus its own length.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, 0xffff + kEndLen));
  std::vector<unsigned char> tail(tailLen);
  uint64_t tailOff = size - tailLen;
  if (auto st = preadFull(fd, tail.data(), tailLen, tailOff, path); !st) return st.error();
  int64_t at = -1;
  // Scans backwards from the last place a whole end record fits, so the record nearest the end
  // wins. A signature whose comment would run past the file is passed over.
  for (size_t i = tailLen - kEndLen + 1; i-- > 0;) {
    if (base::le32(tail.data() + i) != kSigEnd) continue;
    size_t commentLen = base::le16(tail.data() + i + 20);
    if (i + kEndLen + commentLen <= tailLen) {
      at = static_cast<int64_t>(i);
      break;
    }
  }
  if (at < 0) return notZip();
  const unsigned char* end = tail.data() + at;
  uint64_t endOff = tailOff + static_cast<uint64_t>(at);
  uint64_t records = base::le16(end + 10), cdSize = base::le32(end + 12), cdOffset = base::le32(end + 16);

  if (records == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff) {
    // The locator, if there is one, sits in the 20 bytes right before the end record. Without its
    // signature the 32-bit values stand, as a count of 65535 can be genuine.
    if (endOff >= 20) {
      unsigned char loc[20];
      if (auto st = preadFull(fd, loc, sizeof loc, endOff - 20, path); !st) return st.error();
      if (base::le32(loc) == kSigLocator64) {
        uint64_t off64 = base::le64(loc + 8);
        if (off64 > size || size - off64 < 56) return notZip();
        unsigned char r64[56];
        if (auto st = preadFull(fd, r64, sizeof r64, off64, path); !st) return st.error();
        if (base::le32(r64) != kSigEnd64) return notZip();
        records = base::le64(r64 + 32);
        cdSize = base::le64(r64 + 40);
        cdOffset = base::le64(r64 + 48);
        // The directory is now measured back from the Zip64 record, which takes the end record's
        // place in the base computation.
        endOff = off64;
      }
    }
  }

  if (cdSize > endOff || cdOffset > endOff) return notZip();
  // The directory is taken to end at endOff, so any gap between its actual and recorded start is
  // prepended data: endOff 1500, size 300 and offset 1000 give a base of 200.
  int64_t base = static_cast<int64_t>(endOff - cdSize) - static_cast<int64_t>(cdOffset);
  if (base < 0) return notZip();
  if (base > 0) {
    // Some writers record offsets from the start of the file even after a stub.
    unsigned char sig[4];
    if (cdOffset + 4 <= size && preadFull(fd, sig, 4, cdOffset, path).ok() && base::le32(sig) == kSigCentral) base = 0;
  }
  uint64_t start = cdOffset + static_cast<uint64_t>(base);
  if (start > size || cdSize > size - start) return notZip();
  // Bounds the reserve below by what the directory can hold: 460 bytes allow at most 10 records.
  if (records > cdSize / kCentralLen) return notZip();

  ZipArchive z(fd, size, base, std::move(path));
  // Uses z.path_ because path has been moved from by now.
  base::BufferedInput in(std::make_unique<SectionReader>(fd, start, cdSize, z.path_), 64 * 1024);
  z.entries_.reserve(static_cast<size_t>(records));
  for (uint64_t i = 0; i < records; ++i) {
    ZipEntry e;
    if (auto st = readCentralEntry(in, e); !st) return st.error();
    z.entries_.push_back(std::move(e));
  }
  return z;
}

base::Result<std::unique_ptr<base::Reader>> ZipArchive::openEntry(const ZipEntry& e) const {
  if ((e.flags & 0x1) != 0) return base::Error("zip: encrypted entries are not supported");
  uint64_t off = e.localHeaderOffset + static_cast<uint64_t>(base_);
  // The first test catches a sum that wrapped around; the others make sure a whole local header
  // fits before the end.
  if (off < e.localHeaderOffset || off > size_ || size_ - off < kLocalLen) return notZip();
  unsigned char h[kLocalLen];
  if (auto st = preadFull(fd_, h, sizeof h, off, path_); !st) return st.error();
  if (base::le32(h) != kSigLocal) return notZip();
  // The lengths come from the local header, since its extra field may differ in size from the
  // central one; the compressed size is still the central directory's.
  uint64_t dataOff = off + kLocalLen + base::le16(h + 26) + base::le16(h + 28);
  if (dataOff > size_ || e.compressedSize > size_ - dataOff) return base::Error("zip: entry data lies outside the file");
  std::unique_ptr<base::Reader> raw = std::make_unique<SectionReader>(fd_, dataOff, e.compressedSize, path_);
  // Starts as the raw window, which is all a stored entry needs; the other methods move it into a
  // decoder that takes its place.
  base::Result<std::unique_ptr<base::Reader>> dec = std::move(raw);
  switch (e.method) {
    case 0:
      break;
    case 8:
      dec = codecs::openDeflateRaw(std::move(*dec));
      break;
    case 12:
      dec = codecs::openBzip2(std::move(*dec));
      break;
    case 93:
      dec = codecs::openZstd(std::move(*dec));
      break;
    case 95:
      dec = codecs::openXz(std::move(*dec));
      break;
    default:
      return base::Error("zip: unsupported compression method " + std::to_string(e.method));
  }
  if (!dec) return dec.error();
  return std::unique_ptr<base::Reader>(std::make_unique<ChecksumReader>(std::move(*dec), e.crc32, e.uncompressedSize));
}

}  // namespace pkg::unpack::formats

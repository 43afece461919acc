// Test-side archive writers: tar headers with any field, type flag or
// special record; zip entries with any creating system, attributes, method
// and Zip64 records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/compress.h"

namespace unpacktest {

enum class TarFormat { kUstar, kGnu, kV7 };

struct TarHeader {
  std::string name;
  std::string linkName;
  char type = '0';
  uint32_t mode = 0644;
  int64_t size = -1;  // -1: the data's length
  TarFormat format = TarFormat::kUstar;
  std::string prefix;
  bool base256Size = false;
  // Changes the raw block before the checksum is computed.
  std::function<void(char* block)> tweak;
  bool badChecksum = false;
};

class TarWriter {
 public:
  // A header block; data (if any) follows with add().
  void header(const TarHeader& h);
  void data(const std::string& d);  // padded to whole blocks
  void entry(TarHeader h, const std::string& d = "");
  void file(const std::string& name, const std::string& d, uint32_t mode = 0644);
  void dir(const std::string& name, uint32_t mode = 0755);
  void symlink(const std::string& name, const std::string& target);
  void hardlink(const std::string& name, const std::string& target);
  // A pax extended header ('x' local or 'g' global) with the records in order.
  void pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // A GNU long name ('L') or long link ('K') record.
  void gnuLong(char type, const std::string& value);
  void end();  // two zero blocks
  void raw(const std::string& bytes) { out_ += bytes; }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

std::string paxRecord(const std::string& key, const std::string& value);

struct ZipEntryOptions {
  std::string name;
  std::string data;
  uint16_t method = 0;     // 0, 8, 12, 93, 95 are compressed here; others store data as given
  uint8_t creator = 3;     // high byte of "version made by"
  uint32_t externalAttrs = 0100644u << 16;
  bool zip64 = false;      // sizes and offset in a Zip64 extra field
  bool badCrc = false;
  bool badLocalHeader = false;  // its signature broken: the data cannot be opened
  uint16_t flags = 0;
};

class ZipWriter {
 public:
  void add(const ZipEntryOptions& s);
  // The whole archive; zip64End adds the Zip64 end records; reversed lists
  // the central directory in the opposite order of the data.
  std::string finish(bool zip64End = false, const std::string& comment = "", bool reversed = false);

 private:
  struct Central {
    ZipEntryOptions options;
    uint32_t crc;
    uint64_t csize, usize, offset;
  };
  std::string out_;
  std::vector<Central> central_;
};

// The CRC-32 of a zip entry.
uint32_t crc32Of(const std::string& d);

// The compressors for the zip methods and the tar layers.
using testsupport::bzip2Of;
using testsupport::deflateRawOf;
using testsupport::gzipOf;
using testsupport::snappyFrameOf;
using testsupport::xzOf;
using testsupport::zstdOf;

// Standard error of the calling process while f runs.
std::string captureStderr(const std::function<void()>& f);

}  // namespace unpacktest

namespace unpacktest {

// One line per entry below dir, sorted: "path type mode size-or-target"
// ('f' file with its content hash, 'd' directory, 'l' link with its target).
std::string describeTree(const std::string& dir);

std::string sha256Hex(const std::string& data);

// Runs a shell command line; returns its exit status.
int sh(const std::string& command);

}  // namespace unpacktest

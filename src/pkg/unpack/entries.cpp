#include "pkg/unpack/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/syserr.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/formats/rar.h"
#include "pkg/unpack/formats/tar.h"
#include "pkg/unpack/formats/zip.h"
#include "pkg/unpack/kind.h"

namespace pkg::unpack {

namespace {

using Type = ArchiveEntry::Type;
using codecs::ReaderPtr;
using detail::LayerOpen;

// The package file, which may be a pipe that blocks: a read cut short by a
// signal that stops the run gives up instead of waiting on.
class FileReader : public base::Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return base::sysError("read", path_, errno);
      if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
    }
  }

 private:
  int fd_;
  std::string path_;
};

class TarEntries : public EntryReader {
 public:
  TarEntries(base::Fd fd, ReaderPtr stream, bool layered)
      : fd_(std::move(fd)), stream_(std::move(stream)), layered_(layered), tar_(*stream_) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    namespace tt = formats::tartype;
    for (;;) {
      auto e = tar_.next();
      if (!e) return base::wrap("reading file in tar archive", e.error());
      if (!e->has_value()) {
        if (layered_) {
          if (auto st = drain(); !st) return base::wrap("reading file in tar archive", st.error());
        }
        return std::optional<ArchiveEntry>();
      }
      const formats::TarEntry& t = **e;
      ArchiveEntry out;
      out.name = t.name;
      out.mode = t.mode & 07777;
      out.size = t.size;
      switch (t.type) {
        // Devices and FIFOs become plain files, as unpacking makes them.
        case tt::kRegular:
        case tt::kChar:
        case tt::kBlock:
        case tt::kFifo:
        case tt::kGnuSparse:
          out.type = Type::kFile;
          break;
        case tt::kDir:
          out.type = Type::kDir;
          break;
        case tt::kSymlink:
          out.type = Type::kSymlink;
          out.linkName = t.linkName;
          break;
        case tt::kHardLink:
          out.type = Type::kHardLink;
          out.linkName = t.linkName;
          break;
        case tt::kPaxGlobal:
          continue;
        default:
          return base::Error("reading file in tar archive: " + t.name + ": unknown type flag: " + std::string(1, t.type));
      }
      return std::optional<ArchiveEntry>(std::move(out));
    }
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    auto k = tar_.read(buf, n);
    if (!k) return base::wrap("reading file in tar archive", k.error());
    return k;
  }
  int64_t holeAhead() override { return tar_.holeAhead(); }
  void skipHole(int64_t n) override { tar_.skipHole(n); }

 private:
  // A layer checks its stream (CRC, length, checksum) only at its end,
  // which lies after the tar's end blocks.
  base::Status drain() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto k = stream_->read(buf.data(), buf.size());
      if (!k) return k.error();
      if (*k == 0) return {};
    }
  }

  base::Fd fd_;
  ReaderPtr stream_;
  bool layered_;
  formats::TarReader tar_;
};

// Zip link targets are held in memory; nothing sensible is longer.
constexpr size_t kMaxZipLinkTarget = 64 * 1024;

std::string trimAsciiSpace(const std::string& s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

class ZipEntries : public EntryReader {
 public:
  ZipEntries(base::Fd fd, formats::ZipArchive zip) : fd_(std::move(fd)), zip_(std::move(zip)) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    data_.reset();
    if (index_ >= zip_.entries().size()) return std::optional<ArchiveEntry>();
    const formats::ZipEntry& z = zip_.entries()[index_++];
    auto data = zip_.openEntry(z);
    if (!data)
      return base::wrap("reading file in zip archive", base::wrap(z.name + ": open compressed file", data.error()));
    data_ = std::move(*data);
    const formats::ZipMode mode = formats::zipModeOf(z);
    ArchiveEntry out;
    out.name = z.name;
    out.mode = mode.perm & 07777;
    if (z.uncompressedSize <= static_cast<uint64_t>(INT64_MAX)) out.size = static_cast<int64_t>(z.uncompressedSize);
    if (mode.dir) {
      out.type = Type::kDir;
    } else if (mode.symlink) {
      out.type = Type::kSymlink;
      std::string target;
      char buf[4096];
      for (;;) {
        auto k = data_->read(buf, sizeof buf);
        if (!k)
          return base::wrap("reading file in zip archive", base::wrap(z.name + ": reading symlink target", k.error()));
        if (*k == 0) break;
        if (target.size() + *k > kMaxZipLinkTarget)
          return base::Error("reading file in zip archive: " + z.name +
                             ": reading symlink target: zip: symbolic link target too long");
        target.append(buf, *k);
      }
      out.linkName = trimAsciiSpace(target);
    }
    return std::optional<ArchiveEntry>(std::move(out));
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (!data_) return size_t{0};
    auto k = data_->read(buf, n);
    if (!k) return base::wrap("reading file in zip archive", k.error());
    return k;
  }

 private:
  base::Fd fd_;
  formats::ZipArchive zip_;
  size_t index_ = 0;
  std::unique_ptr<base::Reader> data_;
};

class RarEntries : public EntryReader {
 public:
  explicit RarEntries(std::unique_ptr<formats::RarReader> rar) : rar_(std::move(rar)) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    auto e = rar_->next();
    if (!e) return base::wrap("reading file in rar archive", e.error());
    if (!e->has_value()) return std::optional<ArchiveEntry>();
    const formats::RarEntry& r = **e;
    ArchiveEntry out;
    out.name = r.name;
    out.linkName = r.linkName;
    out.mode = r.mode & 07777;
    switch (r.type) {
      case formats::RarEntry::Type::kDir: out.type = Type::kDir; break;
      case formats::RarEntry::Type::kSymlink: out.type = Type::kSymlink; break;
      case formats::RarEntry::Type::kHardLink: out.type = Type::kHardLink; break;
      case formats::RarEntry::Type::kFile: out.type = Type::kFile; break;
    }
    return std::optional<ArchiveEntry>(std::move(out));
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    auto k = rar_->read(buf, n);
    if (!k) return base::wrap("reading file in rar archive", k.error());
    return k;
  }

 private:
  std::unique_ptr<formats::RarReader> rar_;
};

// Opening a pipe waits for its writer; a signal that stops the run ends the wait.
base::Result<base::Fd> openPackage(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return base::Fd(fd);
    if (errno != EINTR) return base::sysError("open", path, errno);
    if (int sig = base::interrupt::pending(); sig != 0) return base::interrupt::errorFor(sig);
  }
}

base::Result<std::unique_ptr<EntryReader>> openTar(const std::string& archivePath, LayerOpen layer) {
  auto fd = openPackage(archivePath);
  if (!fd) return base::wrap("opening source archive", fd.error());
  ReaderPtr stream = std::make_unique<FileReader>(fd->get(), archivePath);
  if (layer != nullptr) {
    auto wrapped = layer(std::move(stream));
    if (!wrapped)
      return base::wrap("opening tar archive for reading", base::wrap("wrapping file reader", wrapped.error()));
    stream = std::move(*wrapped);
  }
  return std::unique_ptr<EntryReader>(std::make_unique<TarEntries>(std::move(*fd), std::move(stream), layer != nullptr));
}

base::Result<std::unique_ptr<EntryReader>> openZip(const std::string& archivePath) {
  auto fd = openPackage(archivePath);
  if (!fd) return base::wrap("opening source file", fd.error());
  auto zip = detail::openZipArchive(fd->get(), archivePath);
  if (!zip) return zip.error();
  return std::unique_ptr<EntryReader>(std::make_unique<ZipEntries>(std::move(*fd), std::move(*zip)));
}

base::Result<std::unique_ptr<EntryReader>> openRar(const std::string& archivePath) {
  auto rar = formats::RarReader::open(archivePath);
  if (!rar) return base::wrap("opening rar archive for reading", rar.error());
  return std::unique_ptr<EntryReader>(std::make_unique<RarEntries>(std::move(*rar)));
}

}  // namespace

base::Result<std::unique_ptr<EntryReader>> openEntries(const std::string& archivePath) {
  using detail::Family;
  auto kind = detail::archiveKindOf(archivePath);
  if (!kind) return kind.error();
  switch (kind->family) {
    case Family::kTar: return openTar(archivePath, kind->layer);
    case Family::kZip: return openZip(archivePath);
    case Family::kRar: return openRar(archivePath);
  }
  return base::Error("format unrecognized by filename: " + archivePath);
}

}  // namespace pkg::unpack

/*
 * Turns tar, zip and rar archives into one stream of ArchiveEntry values. openEntries picks the
 * family from the path, opens the matching reader and wraps it in InsideTop, so names are filtered
 * in one place for the three families. A caller alternates next() and read(): next() moves to an
 * entry and converts its header through tarEntry, zipEntry or rarEntry, and read() then gives that
 * entry's bytes. The readers own what they read from, and their errors gain the family's context
 * on the way out.
 */
#include "pkg/unpack/entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/fdio.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "pkg/unpack/codecs/codecs.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/kind.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack {

namespace detail {

using Type = ArchiveEntry::Type;

// An empty optional means the header carries no entry of its own, not that the archive has ended;
// TarEntries::next tells the two apart and reads on.
base::Result<std::optional<ArchiveEntry>> tarEntry(const formats::TarEntry& t) {
  namespace tt = formats::tartype;
  ArchiveEntry out;
  out.name = t.name;
  // Only the low twelve bits are kept, so a mode recorded as 0100755 becomes 0755; the kind of
  // file travels in type and special instead.
  out.mode = t.mode & 07777;
  out.size = t.size;
  out.mtime = t.mtime;
  out.uid = t.uid;
  out.gid = t.gid;
  out.owner = t.owner;
  out.sparse = t.sparse;
  switch (t.type) {
    // Devices and FIFOs become plain files holding the entry's data.
    case tt::kChar:
      out.special = ArchiveEntry::Special::kCharDevice;
      out.type = Type::kFile;
      break;
    case tt::kBlock:
      out.special = ArchiveEntry::Special::kBlockDevice;
      out.type = Type::kFile;
      break;
    case tt::kFifo:
      out.special = ArchiveEntry::Special::kFifo;
      out.type = Type::kFile;
      break;
    case tt::kRegular:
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
      return std::optional<ArchiveEntry>();
    default:
      return base::Error(t.name + ": unknown type flag: " + std::string(1, t.type));
  }
  return std::optional<ArchiveEntry>(std::move(out));
}

ArchiveEntry zipEntry(const formats::ZipEntry& z) {
  const formats::ZipMode mode = formats::zipModeOf(z);
  ArchiveEntry out;
  out.name = z.name;
  out.mode = mode.perm & 07777;
  // A size above INT64_MAX would turn negative in the cast, so it is left at -1, the value for an
  // unknown size.
  if (z.uncompressedSize <= static_cast<uint64_t>(INT64_MAX)) out.size = static_cast<int64_t>(z.uncompressedSize);
  out.mtime = z.mtime;
  // The directory test comes first and wins if both flags are set; with neither, type stays at its
  // default, kFile. linkName is still empty here for a link, and ZipEntries::next fills it from
  // the data.
  if (mode.dir) {
    out.type = Type::kDir;
  } else if (mode.symlink) {
    out.type = Type::kSymlink;
  }
  return out;
}

// size keeps its default of -1 and owner stays false, so callers must not count on either for rar
// entries.
ArchiveEntry rarEntry(const formats::RarEntry& r) {
  ArchiveEntry out;
  out.name = r.name;
  out.linkName = r.linkName;
  out.mode = r.mode & 07777;
  out.mtime = r.mtime;
  switch (r.type) {
    case formats::RarEntry::Type::kDir: out.type = Type::kDir; break;
    case formats::RarEntry::Type::kSymlink: out.type = Type::kSymlink; break;
    case formats::RarEntry::Type::kHardLink: out.type = Type::kHardLink; break;
    case formats::RarEntry::Type::kFile: out.type = Type::kFile; break;
  }
  return out;
}

namespace {

// A link target is held in memory; nothing sensible is longer than this.
constexpr size_t kMaxLinkTarget = 64 * 1024;

// Goes forward once, rune by rune: b is set at the first rune that is not space, and e moves to
// just past each later one. For " a b " that gives b = 1 and e = 4, hence "a b" with its inner
// space kept. Text that is empty or all space gives an empty string.
std::string trimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = 0, len = 0;
  bool any = false;
  for (size_t i = 0; i < s.size(); i += len) {
    // decodeRune must set len before the continue, since the loop's step adds it for space runes
    // too.
    if (base::isUnicodeSpace(base::decodeRune(s.substr(i), &len))) continue;
    if (!any) b = i;
    any = true;
    e = i + len;
  }
  return any ? std::string(s.substr(b, e - b)) : std::string();
}

}  // namespace

base::Result<std::string> zipLinkTarget(const std::string& name, base::Reader& data) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto k = data.read(buf, sizeof buf);
    if (!k) return base::wrap(name + ": reading symlink target", k.error());
    if (*k == 0) return trimUnicodeSpace(out);
    // Checked before appending, so out never grows past the limit. Sixteen full reads of 4096
    // bytes make exactly 65536 and pass; one byte more fails. White space counts, as trimming
    // comes only at the end.
    if (out.size() + *k > kMaxLinkTarget)
      return base::Error(name + ": reading symlink target: zip: symbolic link target too long");
    out.append(buf, *k);
  }
}

// Takes over raw in either case: without a layer it is handed straight back, otherwise the layer
// owns it, and on failure the caller has no stream left to retry with.
base::Result<codecs::ReaderPtr> tarStream(codecs::ReaderPtr raw, LayerOpen layer) {
  if (layer == nullptr) return raw;
  auto wrapped = layer(std::move(raw));
  if (!wrapped) return base::wrap("opening tar archive for reading", base::wrap("wrapping file reader", wrapped.error()));
  return wrapped;
}

// The bytes are thrown away; only a read error matters, and it is returned bare so that the caller
// can add its own context.
base::Status drainLayer(base::Reader& stream) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto k = stream.read(buf.data(), buf.size());
    if (!k) return k.error();
    if (*k == 0) return {};
  }
}

}  // namespace detail

namespace {

using codecs::ReaderPtr;
using detail::LayerOpen;

// The order of the members matters. tar_ is built on *stream_, so stream_ must be declared before
// it, and stream_ reads through the descriptor held by fd_. Destruction runs the other way: tar_
// goes first and fd_ last.
class TarEntries : public EntryReader {
 public:
  TarEntries(base::Fd fd, ReaderPtr stream, bool layered)
      : fd_(std::move(fd)), stream_(std::move(stream)), layered_(layered), tar_(*stream_) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    for (;;) {
      auto e = tar_.next();
      if (!e) return base::wrap("reading file in tar archive", e.error());
      if (!e->has_value()) {
        // The tar's end can come before the end of the compressed stream, so a damaged tail shows
        // up only by reading on. The end is reported only once that succeeds; a plain tar has no
        // layer to verify and skips this.
        if (layered_) {
          if (auto st = detail::drainLayer(*stream_); !st) return base::wrap("reading file in tar archive", st.error());
        }
        return std::optional<ArchiveEntry>();
      }
      auto out = detail::tarEntry(**e);
      if (!out) return base::wrap("reading file in tar archive", out.error());
      // An empty result is a pax global header: go round again, or the caller would take it for
      // the end of the archive.
      if (out->has_value()) return out;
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
  base::Fd fd_;
  ReaderPtr stream_;
  bool layered_;
  formats::TarReader tar_;
};

// zip_ works on the descriptor that fd_ keeps open, so fd_ is declared first and destroyed last.
// index_ is the next entry to hand out, and data_ the open data of the current one.
class ZipEntries : public EntryReader {
 public:
  ZipEntries(base::Fd fd, formats::ZipArchive zip) : fd_(std::move(fd)), zip_(std::move(zip)) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    // Dropped before anything can return, so after the end or a failed open read() gives 0 bytes
    // and not the previous entry's data.
    data_.reset();
    if (index_ >= zip_.entries().size()) return std::optional<ArchiveEntry>();
    // index_ moves on before the entry is opened, so a call after a failure would start at the
    // following entry.
    const formats::ZipEntry& z = zip_.entries()[index_++];
    auto data = zip_.openEntry(z);
    if (!data)
      return base::wrap("reading file in zip archive", base::wrap(z.name + ": open compressed file", data.error()));
    data_ = std::move(*data);
    ArchiveEntry out = detail::zipEntry(z);
    if (out.type == ArchiveEntry::Type::kSymlink) {
      // This uses up data_, the same reader that read() draws on.
      auto target = detail::zipLinkTarget(z.name, *data_);
      if (!target) return base::wrap("reading file in zip archive", target.error());
      out.linkName = std::move(*target);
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

// Needs no descriptor of its own, because RarReader opens the archive by its path.
class RarEntries : public EntryReader {
 public:
  explicit RarEntries(std::unique_ptr<formats::RarReader> rar) : rar_(std::move(rar)) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    auto e = rar_->next();
    if (!e) return base::wrap("reading file in rar archive", e.error());
    if (!e->has_value()) return std::optional<ArchiveEntry>();
    return std::optional<ArchiveEntry>(detail::rarEntry(**e));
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
  const int fd = base::openAt(AT_FDCWD, path.c_str(), O_RDONLY, 0, true);
  if (fd >= 0) return base::Fd(fd);
  // Saved at once, since the calls that follow may change errno.
  const int err = errno;
  // Both conditions are needed: an open that failed for another reason keeps its own error even
  // while a signal is pending.
  if (int sig = base::interrupt::pending(); err == EINTR && sig != 0) return base::interrupt::errorFor(sig);
  return base::sysError("open", path, err);
}

base::Result<std::unique_ptr<EntryReader>> openTar(const std::string& archivePath, LayerOpen layer) {
  auto fd = openPackage(archivePath);
  if (!fd) return base::wrap("opening source archive", fd.error());
  // The package may be a pipe that blocks: a signal that stops the run ends a waiting read.
  auto raw = std::make_unique<base::FdReader>(fd->get(), archivePath, /*stopOnSignal=*/true);
  auto stream = detail::tarStream(std::move(raw), layer);
  if (!stream) return stream.error();
  // fd moves into the reader because raw holds only the descriptor's number. The last argument
  // tells TarEntries whether there is a layer to drain at the end.
  return std::unique_ptr<EntryReader>(std::make_unique<TarEntries>(std::move(*fd), std::move(*stream), layer != nullptr));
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

// Whether a name, taken below the archive's top ("/" there is the top),
// climbs above it.
bool climbsOut(std::string_view name) {
  // The test below looks only at the start of the name, so inner ".." parts must be folded first:
  // "a/../../b" has to become "../b" to be caught.
  const std::string c = base::path::clean(name);
  size_t i = 0;
  while (i < c.size() && c[i] == '/') ++i;
  const std::string_view rel = std::string_view(c).substr(i);
  // The slash is part of the test so that a name such as "..data", which merely begins with two
  // dots, is let through.
  return rel == ".." || rel.starts_with("../");
}

// Passes over the entries that would leave the top, each logged once as
// unpacking logs it.
class InsideTop : public EntryReader {
 public:
  InsideTop(std::unique_ptr<EntryReader> r, std::string_view family) : r_(std::move(r)), family_(family) {}

  base::Result<std::optional<ArchiveEntry>> next() override {
    for (;;) {
      auto e = r_->next();
      // Errors and the end go through untouched, and the order of the tests ensures that the name
      // is read only when there is an entry. After a skip the loop asks for the next one, so
      // read() and the hole calls refer to the entry last returned.
      if (!e || !e->has_value() || !climbsOut((*e)->name)) return e;
      detail::logSkipped(family_, detail::illegalPath((*e)->name));
    }
  }
  base::Result<size_t> read(char* buf, size_t n) override { return r_->read(buf, n); }
  int64_t holeAhead() override { return r_->holeAhead(); }
  void skipHole(int64_t n) override { r_->skipHole(n); }

 private:
  std::unique_ptr<EntryReader> r_;
  // A view, not a copy: the text must outlive the reader, as the string literals passed by
  // openEntries do.
  std::string_view family_;
};

base::Result<std::unique_ptr<EntryReader>> openFamily(const std::string& archivePath, const detail::ArchiveKind& kind) {
  using detail::Family;
  switch (kind.family) {
    case Family::kTar: return openTar(archivePath, kind.layer);
    case Family::kZip: return openZip(archivePath);
    case Family::kRar: return openRar(archivePath);
  }
  // Reached only by a value outside the three families. With no default in the switch, a compiler
  // can warn when a new family is not handled.
  return base::Error("format unrecognized by filename: " + archivePath);
}

}  // namespace

base::Result<std::unique_ptr<EntryReader>> openEntries(const std::string& archivePath) {
  using detail::Family;
  auto kind = detail::archiveKindOf(archivePath);
  if (!kind) return kind.error();
  auto r = openFamily(archivePath, *kind);
  if (!r) return r.error();
  // The family's name for the log lines of skipped entries; a compressed tar is plain "tar" here,
  // whatever its layer.
  const std::string_view family = kind->family == Family::kZip ? "zip" : kind->family == Family::kRar ? "rar" : "tar";
  return std::unique_ptr<EntryReader>(std::make_unique<InsideTop>(std::move(*r), family));
}

}  // namespace pkg::unpack

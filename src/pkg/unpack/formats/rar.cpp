/*
 * Reads RAR archives through libarchive, which pulls the bytes of a possibly multi-volume set
 * through callbacks over lazily opened files. Opening first lists the volumes by name, then opens
 * the first one and registers the whole list, in order, as callback data. After that each next()
 * moves to an entry's header, and read() returns that entry's data until 0. The two share the
 * entry's recorded size and a running count, from which read() tells a real end from a cut-off
 * one. Calls into libarchive that may decode names run under a thread-local UTF-8 locale.
 */
#include "pkg/unpack/formats/rar.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fdio.h"
#include "base/fs.h"
#include "base/syserr.h"

namespace pkg::unpack::formats {

namespace {

// Follows symbolic links, and takes any stat failure as absence, which ends the search for further
// volumes.
bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool allDigits(std::string_view s) {
  // An empty string is refused, so NAME.part.rar is not taken for a numbered volume.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One volume, opened when libarchive first reads from it.
struct Volume {
  std::string path;
  // Points into the Impl that also owns this volume, so the Impl must stay at one address.
  const RarVolumeSource* source = nullptr;
  base::Fd fd;
  std::vector<char> buf;
};

// Every callback calls this first, since switchCb may have closed the volume; a reopened one
// starts again at offset 0.
base::Status ensureOpen(Volume& v) {
  if (v.fd.valid()) return {};
  auto fd = v.source->open(v.path);
  if (!fd) return fd.error();
  v.fd = std::move(*fd);
  v.buf.resize(128 * 1024);
  return {};
}

la_ssize_t readCb(struct archive* a, void* data, const void** out) {
  auto* v = static_cast<Volume*>(data);
  if (auto st = ensureOpen(*v); !st) {
    archive_set_error(a, EIO, "%s", st.error().message().c_str());
    return -1;
  }
  auto k = base::readSome(v->fd.get(), v->buf.data(), v->buf.size(), v->path);
  if (!k) {
    archive_set_error(a, EIO, "%s", k.error().message().c_str());
    return -1;
  }
  *out = v->buf.data();
  // 0 means the end of this volume only; libarchive then goes on to the next one, if there is one.
  return static_cast<la_ssize_t>(*k);
}

la_int64_t seekCb(struct archive* a, void* data, la_int64_t offset, int whence) {
  auto* v = static_cast<Volume*>(data);
  if (auto st = ensureOpen(*v); !st) {
    archive_set_error(a, EIO, "%s", st.error().message().c_str());
    return ARCHIVE_FATAL;
  }
  off_t r = ::lseek(v->fd.get(), static_cast<off_t>(offset), whence);
  if (r < 0) {
    archive_set_error(a, errno, "%s", base::sysError("seek", v->path, errno).message().c_str());
    return ARCHIVE_FATAL;
  }
  return r;
}

la_int64_t skipCb(struct archive* a, void* data, la_int64_t request) {
  auto* v = static_cast<Volume*>(data);
  if (auto st = ensureOpen(*v); !st) {
    archive_set_error(a, EIO, "%s", st.error().message().c_str());
    return ARCHIVE_FATAL;
  }
  off_t cur = ::lseek(v->fd.get(), 0, SEEK_CUR);
  off_t end = ::lseek(v->fd.get(), 0, SEEK_END);
  if (cur < 0 || end < 0) return 0;  // not seekable: libarchive reads instead
  // Stops at the end of the file, because lseek would go past it without an error and hide missing
  // data. At 100 in a 1000-byte volume, a request for 5000 moves to 1000 and returns 900.
  off_t to = cur + static_cast<off_t>(request) > end ? end : cur + static_cast<off_t>(request);
  if (::lseek(v->fd.get(), to, SEEK_SET) < 0) return 0;
  return to - cur;
}

int switchCb(struct archive*, void* oldData, void*) {
  // A finished volume's descriptor is not needed any more (seeks reopen it).
  if (oldData != nullptr) static_cast<Volume*>(oldData)->fd.reset();
  return ARCHIVE_OK;
}

base::Error archiveError(struct archive* a, std::string_view fallback) {
  // The text belongs to the archive object, so it is copied into the error before that object can
  // be freed.
  const char* s = archive_error_string(a);
  return base::Error(s != nullptr && *s != '\0' ? std::string(s) : std::string(fallback));
}

// Names are decoded to UTF-8 whatever the process locale: libarchive runs
// under a UTF-8 locale set for this thread only, while it is called.
class LocaleScope {
 public:
  explicit LocaleScope(locale_t loc) : loc_(loc) {
    // With no locale to set, both constructor and destructor leave the thread's locale alone.
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = ::uselocale(loc_);
  }
  ~LocaleScope() {
    if (loc_ != static_cast<locale_t>(nullptr)) ::uselocale(old_);
  }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(nullptr);
};

}  // namespace

RarVolumeSource RarVolumeSource::fileSystem() {
  return RarVolumeSource{fileExists, [](const std::string& p) { return base::openRead(p); }};
}

std::vector<std::string> rarVolumes(const std::string& first) { return rarVolumes(first, fileExists); }

// The result starts with first whether or not it exists, and ends before the first gap in the
// numbering. A name without the .rar ending gives first alone.
std::vector<std::string> rarVolumes(const std::string& first,
                                    const std::function<bool(const std::string&)>& fileExists) {
  std::vector<std::string> out{first};
  const std::string_view name = first;
  // NAME.partN.rar: count upwards keeping the digit width.
  if (name.size() > 4 && name.substr(name.size() - 4) == ".rar") {
    std::string_view stem = name.substr(0, name.size() - 4);
    size_t dot = stem.rfind('.');
    // For a.part01.rar the stem is a.part01 and the digits are 01. Matching "part" first also
    // ensures that substr(dot + 5) is within the stem and cannot throw.
    if (dot != std::string_view::npos && stem.substr(dot + 1, 4) == "part" && allDigits(stem.substr(dot + 5))) {
      std::string_view digits = stem.substr(dot + 5);
      // Nine digits fit a long even where it has 32 bits, so stol cannot throw here.
      if (digits.size() > 9) return out;
      std::string head(stem.substr(0, dot + 5));
      long n = std::stol(std::string(digits));
      for (;;) {
        ++n;
        std::string num = std::to_string(n);
        // 01 is followed by 02 and 09 by 10; a number that outgrows the width, as 9 to 10, is used
        // unpadded.
        if (num.size() < digits.size()) num.insert(0, digits.size() - num.size(), '0');
        std::string next = head + num + ".rar";
        if (!fileExists(next)) break;
        out.push_back(std::move(next));
      }
      return out;
    }
    // NAME.rar, NAME.r00 ... NAME.r99, NAME.s00 ...
    std::string head(stem);
    // After .r99 comes .s00, up to .z99: at most 900 volumes besides the first.
    for (char letter = 'r'; letter <= 'z'; ++letter) {
      for (int i = 0; i < 100; ++i) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ".%c%02d", letter, i);
        std::string next = head + suffix;
        if (!fileExists(next)) return out;
        out.push_back(std::move(next));
      }
    }
  }
  return out;
}

struct RarReader::Impl {
  struct archive* a = nullptr;
  RarVolumeSource source;
  // Null when the system lacks this locale; LocaleScope then does nothing.
  locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Held by pointer because libarchive keeps the address of each Volume, which must not move as
  // the vector grows.
  std::vector<std::unique_ptr<Volume>> volumes;
  // The current entry's recorded size (-1 when unknown) and what was read.
  int64_t size = -1;
  int64_t done = 0;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Freed in the destructor's body, while the volumes its callbacks use still exist; the inner
    // scope restores the thread's locale before freelocale.
    if (a != nullptr) {
      LocaleScope scope(utf8);
      archive_read_free(a);
    }
    if (utf8 != static_cast<locale_t>(nullptr)) ::freelocale(utf8);
  }
};

RarReader::RarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RarReader::~RarReader() = default;

base::Result<std::unique_ptr<RarReader>> RarReader::open(const std::string& firstVolume) {
  return open(firstVolume, RarVolumeSource::fileSystem());
}

base::Result<std::unique_ptr<RarReader>> RarReader::open(const std::string& firstVolume, RarVolumeSource source) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  for (auto& p : rarVolumes(firstVolume, impl->source.exists)) {
    auto v = std::make_unique<Volume>();
    v->path = p;
    v->source = &impl->source;
    impl->volumes.push_back(std::move(v));
  }
  // The first volume is opened here so a missing file reads as the system says.
  if (auto st = ensureOpen(*impl->volumes.front()); !st) return st.error();
  // Declared after impl so that on an early return the old locale is back before impl frees this
  // one.
  LocaleScope scope(impl->utf8);
  impl->a = archive_read_new();
  if (impl->a == nullptr) return base::Error("rar: out of memory");
  struct archive* a = impl->a;
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_set_read_callback(a, readCb);
  archive_read_set_seek_callback(a, seekCb);
  archive_read_set_skip_callback(a, skipCb);
  archive_read_set_switch_callback(a, switchCb);
  archive_read_set_callback_data(a, impl->volumes.front().get());
  for (size_t i = 1; i < impl->volumes.size(); ++i) archive_read_append_callback_data(a, impl->volumes[i].get());
  if (archive_read_open1(a) != ARCHIVE_OK) return archiveError(a, "rar: cannot open archive");
  return std::unique_ptr<RarReader>(new RarReader(std::move(impl)));
}

base::Result<std::optional<RarEntry>> RarReader::next() {
  LocaleScope scope(impl_->utf8);
  struct archive_entry* ae = nullptr;
  int r = archive_read_next_header(impl_->a, &ae);
  if (r == ARCHIVE_EOF) return std::optional<RarEntry>();
  // Warnings are let through, as libarchive still delivers a usable header with them; only codes
  // below ARCHIVE_WARN fail.
  if (r < ARCHIVE_WARN) return archiveError(impl_->a, "rar: cannot read entry header");
  RarEntry e;
  const char* name = archive_entry_pathname_utf8(ae);
  if (name == nullptr) name = archive_entry_pathname(ae);
  if (name == nullptr) return archiveError(impl_->a, "rar: entry name cannot be decoded");
  e.name = name;
  e.mode = static_cast<uint32_t>(archive_entry_perm(ae)) & 07777;
  if (archive_entry_mtime_is_set(ae) != 0) {
    e.mtime.sec = static_cast<int64_t>(archive_entry_mtime(ae));
    long ns = archive_entry_mtime_nsec(ae);
    // A value out of range becomes 0, which keeps ModTime's limit of 999999999.
    e.mtime.nsec = ns > 0 && ns < 1000000000 ? static_cast<uint32_t>(ns) : 0;
    e.mtime.set = true;
  }
  // Without a recorded size, -1 turns off the truncation test in read().
  impl_->size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : -1;
  impl_->done = 0;
  const char* hard = archive_entry_hardlink_utf8(ae);
  if (hard == nullptr) hard = archive_entry_hardlink(ae);
  // Tested before the file type, which alone would not tell a hard link from a plain file.
  if (hard != nullptr) {
    e.type = RarEntry::Type::kHardLink;
    e.linkName = hard;
  } else {
    switch (archive_entry_filetype(ae)) {
      case AE_IFDIR:
        e.type = RarEntry::Type::kDir;
        break;
      case AE_IFLNK:
        e.type = RarEntry::Type::kSymlink;
        break;
      default:
        e.type = RarEntry::Type::kFile;
        break;
    }
  }
  return std::optional<RarEntry>(std::move(e));
}

base::Result<size_t> RarReader::read(char* buf, size_t n) {
  LocaleScope scope(impl_->utf8);
  la_ssize_t k = archive_read_data(impl_->a, buf, n);
  if (k < 0) return archiveError(impl_->a, "rar: cannot read entry data");
  // libarchive's rar5 reader may end a cut-off entry early without an error.
  if (k == 0 && impl_->size >= 0 && impl_->done < impl_->size) return base::Error("rar: truncated entry data");
  impl_->done += k;
  return static_cast<size_t>(k);
}

}  // namespace pkg::unpack::formats

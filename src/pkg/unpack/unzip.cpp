#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/syserr.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/filepool.h"
#include "pkg/unpack/formats/zip.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

namespace {

// A link target is held in memory; nothing sensible is longer than this.
constexpr size_t kMaxLinkTarget = 64 * 1024;

bool isSpaceAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c < 0x80) return false;
  char32_t r = base::decodeRune(s.substr(i), len);
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = 0, len = 0;
  bool any = false;
  for (size_t i = 0; i < s.size(); i += len) {
    if (isSpaceAt(s, i, &len)) continue;
    if (!any) b = i;
    any = true;
    e = i + len;
  }
  return any ? std::string(s.substr(b, e - b)) : std::string();
}

base::Result<std::string> readLinkTarget(base::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto k = r.read(buf, sizeof buf);
    if (!k) return k.error();
    if (*k == 0) return out;
    if (out.size() + *k > kMaxLinkTarget) return base::Error("zip: symbolic link target too long");
    out.append(buf, *k);
  }
}

// What a writer holds while it inflates an entry, beyond its output
// buffer: these methods' decoders are small. The others (zstd, xz) may need
// windows of many MiB and decode on the reading thread, one at a time.
bool smallDecoder(uint16_t method) { return method == 0 || method == 8 || method == 12; }
size_t decoderBytes(uint16_t method) { return method == 12 ? (4u << 20) : (320u << 10); }

// Places one entry; a refusal by the containment test is logged, not failed.
base::Status placeEntry(Destination& dest, FilePool& files, const formats::ZipEntry& e,
                        std::unique_ptr<base::Reader> data) {
  const std::string path = dest.pathOf(e.name);
  if (auto st = files.settle(path); !st) return st;
  if (!dest.contains(e.name)) {
    if (auto st = files.finish(); !st) return st;
    logSkipped("zip", illegalPath(e.name));
    return {};
  }
  const formats::ZipMode mode = formats::zipModeOf(e);
  if (mode.dir) {
    dest.noteDirTime(e.name, e.mtime);
    if (auto st = makeDirectory(path, mode.perm); !st) return st;
    dest.noteDir(e.name);
    return {};
  }
  if (!mode.symlink && smallDecoder(e.method) && files.threaded() && dest.parentKnown(e.name)) {
    // Nothing to make on the way: the writer's exclusive creation is the existence test.
    return files.write(path, mode.perm, std::move(data), decoderBytes(e.method), e.mtime, true);
  }
  if (auto st = checkAbsent(path); !st) return st;
  if (mode.symlink) {
    auto target = readLinkTarget(*data);
    if (!target) return base::wrap(e.name + ": reading symlink target", target.error());
    std::string t = trimSpace(*target);
    if (t.find('\0') != std::string::npos) {
      if (auto st = files.finish(); !st) return st;
      logSkipped("zip", illegalPath(e.name));
      return {};
    }
    if (auto st = dest.makeParents(e.name); !st) return base::wrap(path + ": making directory for file", st.error());
    return makeSymlink(path, t, e.mtime);
  }
  if (auto st = dest.makeParents(e.name); !st) return base::wrap(path + ": making directory for file", st.error());
  if (!smallDecoder(e.method)) {
    if (auto st = files.finish(); !st) return st;
    return writeRegularFile(path, mode.perm, *data, nullptr, e.mtime);
  }
  return files.write(path, mode.perm, std::move(data), decoderBytes(e.method), e.mtime, false);
}

}  // namespace

base::Result<formats::ZipArchive> openZipArchive(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::wrap("statting source file", base::sysError("stat", path, errno));
  auto zip = formats::ZipArchive::open(fd, static_cast<uint64_t>(st.st_size), path);
  if (!zip) return base::wrap("opening zip archive for reading", base::wrap("creating reader", zip.error()));
  return zip;
}

base::Status unzip(const std::string& archivePath, const std::string& destDir, size_t writers) {
  struct stat before;
  const bool fresh = ::stat(destDir.c_str(), &before) != 0;
  if (auto st = prepareDestination(destDir); !st) return st;
  auto fd = base::openRead(archivePath);
  if (!fd) return base::wrap("opening source file", fd.error());
  auto zip = openZipArchive(fd->get(), archivePath);
  if (!zip) return zip.error();
  Destination dest(destDir, fresh);
  // Declared after the archive: its writers finish before the file closes.
  FilePool files(writerThreads(writers));
  auto fail = [&](const base::Error& own) { return base::wrap("reading file in zip archive", files.firstOf(own)); };
  for (const auto& e : zip->entries()) {
    if (files.failed()) return fail(files.finish().error());
    auto data = zip->openEntry(e);
    if (!data) return fail(base::wrap(e.name + ": open compressed file", data.error()));
    if (auto s = placeEntry(dest, files, e, std::move(*data)); !s) return fail(s.error());
  }
  if (auto s = files.finish(); !s) return fail(s.error());
  if (auto s = dest.setDirTimes(); !s) return fail(s.error());
  return {};
}

}  // namespace pkg::unpack::detail

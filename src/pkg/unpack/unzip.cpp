#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/syserr.h"
#include "pkg/unpack/extract.h"
#include "pkg/unpack/filepool.h"
#include "pkg/unpack/formats/zip.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

namespace {

constexpr Placement kZip{.family = "zip", .targetInData = true};

// What a writer holds while it inflates an entry, beyond its output
// buffer: these methods' decoders are small. The others (zstd, xz) may need
// windows of many MiB and decode on the reading thread, one at a time (0).
size_t decoderBytes(uint16_t method) {
  switch (method) {
    case 0:
    case 8: return 320u << 10;
    case 12: return 4u << 20;
    default: return 0;
  }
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
  auto fresh = prepareDestination(destDir);
  if (!fresh) return fresh.error();
  auto fd = base::openRead(archivePath);
  if (!fd) return base::wrap("opening source file", fd.error());
  auto zip = openZipArchive(fd->get(), archivePath);
  if (!zip) return zip.error();
  Destination dest(destDir, *fresh);
  // Declared after the archive: its writers finish before the file closes.
  FilePool files(writerThreads(writers));
  auto fail = [&](const base::Error& own) { return base::wrap("reading file in zip archive", files.firstOf(own)); };
  for (const auto& e : zip->entries()) {
    if (files.failed()) return fail(files.finish().error());
    // The entries outlive the writers, which may open and read them.
    auto open = [&archive = *zip, &e]() -> base::Result<std::unique_ptr<base::Reader>> {
      auto opened = archive.openEntry(e);
      if (!opened) return base::wrap(e.name + ": open compressed file", opened.error());
      return opened;
    };
    EntryData data{.open = open, .decoderBytes = decoderBytes(e.method)};
    if (auto s = placeEntry(dest, files, zipEntry(e), data, kZip); !s) return fail(s.error());
  }
  if (auto s = files.finish(); !s) return fail(s.error());
  if (auto s = dest.finishDirs(); !s) return fail(s.error());
  return {};
}

}  // namespace pkg::unpack::detail

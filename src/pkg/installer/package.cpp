#include "pkg/installer/detail/package.h"

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "pkg/packager/contract.h"

namespace pkg::installer::detail {

using unpack::ArchiveEntry;

base::Result<std::unique_ptr<OpenedPackage>> openPackage(const std::string& packagePath) {
  auto p = std::make_unique<OpenedPackage>();
  auto opened = unpack::openEntries(packagePath);
  if (!opened) return base::wrap("failed to extract package", opened.error());
  p->reader = std::move(*opened);
  auto& reader = p->reader;
  auto first = reader->next();
  if (!first) return base::wrap("failed to extract package", first.error());

  // The record says what is installed, so it is read before any file: a
  // package whose record is not the first entry is unpacked whole into
  // "<TMPDIR>/install-N" first. A streamed one never makes that folder, but
  // names its paths there too, so both ways report a package alike.
  p->stagingPath = base::path::join({base::tempDirRoot(), "install-" + base::randomDigits()});
  const bool streamed = first->has_value() && entryPath((*first)->name) == packager::kRecordName &&
                        (*first)->type == ArchiveEntry::Type::kFile;
  if (!streamed) {
    auto made = base::TempDir::create(base::tempDirRoot(), "install-");
    if (!made) return base::wrap("failed to create temp directory", made.error());
    p->staging.emplace(std::move(*made));
    p->stagingPath = p->staging->path();
  }
  const std::string recordPath = base::path::join({p->stagingPath, ".pkginfo"});
  p->kind = archiveKindWord(packagePath);
  p->payload = reader.get();
  if (streamed) {
    // The usual layout: the record first, then the payload, read straight
    // into temporary files beside their destinations.
    std::string text;
    // A large record is held once, not grown by doubling.
    if ((*first)->size > 0) text.reserve(static_cast<size_t>(std::min<int64_t>((*first)->size, packager::kMaxRecordSize)));
    char buf[64 * 1024];
    for (;;) {
      auto k = reader->read(buf, sizeof buf);
      if (!k) return base::wrap("failed to extract package", k.error());
      if (*k == 0) break;
      if (static_cast<int64_t>(text.size() + *k) > packager::kMaxRecordSize)
        return base::Error("failed to read package info: read " + recordPath +
                           ": larger than the 64 MiB a record may have");
      text.append(buf, *k);
    }
    auto decoded = packager::decodePkgInfo(text);
    if (!decoded) return base::wrap("failed to read package info", decoded.error());
    p->info = std::move(*decoded);
  } else {
    // Anything else is staged whole first, to find the record.
    if (first->has_value()) {
      if (auto st = stageEntries(*reader, &**first, p->stagingPath, p->kind, p->modes); !st)
        return base::wrap("failed to extract package", st.error());
    }
    if (auto st = base::interrupt::check(); !st) return st.error();
    auto decoded = packager::readPkgInfoFromFile(recordPath);
    if (!decoded) return base::wrap("failed to read package info", decoded.error());
    p->info = std::move(*decoded);
    auto s = stagedEntries(p->stagingPath, p->modes);
    if (!s) return base::wrap("failed to extract package", s.error());
    p->staged = std::move(*s);
    p->payload = p->staged.get();
  }
  return p;
}

}  // namespace pkg::installer::detail

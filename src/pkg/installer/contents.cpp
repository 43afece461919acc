#include <utility>

#include "pkg/installer/detail/package.h"
#include "pkg/installer/detail/source.h"
#include "pkg/installer/detail/transaction.h"
#include "pkg/installer/query.h"

namespace pkg::installer {

namespace {

using unpack::ArchiveEntry;

std::string typeWord(const ArchiveEntry& e) {
  switch (e.type) {
    case ArchiveEntry::Type::kDir: return "dir";
    case ArchiveEntry::Type::kSymlink: return "link";
    case ArchiveEntry::Type::kHardLink: return "hardlink";
    case ArchiveEntry::Type::kFile: break;
  }
  switch (e.special) {
    case ArchiveEntry::Special::kFifo: return "fifo";
    case ArchiveEntry::Special::kCharDevice: return "char-device";
    case ArchiveEntry::Special::kBlockDevice: return "block-device";
    case ArchiveEntry::Special::kNone: break;
  }
  return "file";
}

// Passes the payload through to install's own check, noting each entry.
class NotingReader : public unpack::EntryReader {
 public:
  NotingReader(unpack::EntryReader& inner, std::vector<PackageEntry>& out) : inner_(inner), out_(out) {}
  base::Result<std::optional<ArchiveEntry>> next() override {
    auto r = inner_.next();
    if (r && r->has_value()) {
      const ArchiveEntry& e = **r;
      std::string path = detail::entryPath(e.name);
      if (!path.empty()) out_.push_back({std::move(path), typeWord(e), e.mode, e.size, e.linkName});
    }
    return r;
  }
  base::Result<size_t> read(char* buf, size_t n) override { return inner_.read(buf, n); }
  int64_t holeAhead() override { return inner_.holeAhead(); }
  void skipHole(int64_t n) override { inner_.skipHole(n); }

 private:
  unpack::EntryReader& inner_;
  std::vector<PackageEntry>& out_;
};

}  // namespace

base::Result<PackageContents> ReadPackageContents(const std::string& packagePath) {
  auto p = detail::openPackage(packagePath);
  if (!p) return p.error();
  PackageContents c;
  c.info = (*p)->info;
  NotingReader noting(*(*p)->payload, c.entries);
  // The root is not looked at: nothing is resolved or written under it.
  detail::Transaction t("/", c.info, (*p)->stagingPath, (*p)->kind, /*record=*/true);
  if (auto st = t.checkPackage(noting); !st) c.refusal = st.error();
  return c;
}

}  // namespace pkg::installer

// unpack-floor ARCHIVE DEST [WRITERS]: what creating an archive's tree
// costs with nothing else on the way. The archive is first read whole into
// memory (untimed: names joined, parents found, data held); then the clock
// runs while the tree is written the way unpacking writes it: directories
// and links on this thread in archive order, regular files by the writer
// pool (base::Workers, as many threads as unpacking takes, batches of the
// same size) through writeFileBytes, straight from memory, and the
// directories' modes and times last, deepest first. Prints the written
// phase's wall seconds ("floor: S"). WRITERS as for unpack-driver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/output.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/workers.h"
#include "pkg/unpack/entries.h"
#include "pkg/unpack/filepool.h"
#include "pkg/unpack/place.h"

namespace {

using pkg::unpack::ArchiveEntry;
using pkg::unpack::formats::ModTime;
namespace detail = pkg::unpack::detail;

struct Item {
  ArchiveEntry::Type type;
  std::string path;  // under DEST, joined and cleaned
  std::string link;  // symbolic link: target; hard link: the earlier path
  mode_t mode;
  ModTime mtime;
  std::string data;
};

// Every entry in order, with the parents no entry names put before the
// first entry below them (made 0755, as unpacking makes them).
base::Result<std::vector<Item>> load(const std::string& archive, const std::string& dest) {
  auto r = pkg::unpack::openEntries(archive);
  if (!r) return r.error();
  std::vector<Item> items;
  std::unordered_set<std::string> dirs{dest};
  auto parents = [&](const std::string& path) {
    std::vector<std::string> missing;
    for (std::string p = base::path::dir(path); !dirs.contains(p) && p.size() > dest.size(); p = base::path::dir(p))
      missing.push_back(p);
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
      dirs.insert(*p);
      items.push_back({ArchiveEntry::Type::kDir, *p, {}, 0755, {}, {}});
    }
  };
  for (;;) {
    auto e = (*r)->next();
    if (!e) return e.error();
    if (!e->has_value()) return items;
    const ArchiveEntry& a = **e;
    Item it{a.type, base::path::join({dest, a.name}), a.linkName, a.mode, a.mtime, {}};
    if (a.type == ArchiveEntry::Type::kHardLink) it.link = base::path::join({dest, a.linkName});
    if (it.path == dest) continue;
    parents(it.path);
    if (a.type == ArchiveEntry::Type::kDir) {
      if (!dirs.insert(it.path).second) continue;
    } else if (a.type == ArchiveEntry::Type::kFile) {
      if (auto st = base::readAll(**r, it.data); !st) return st.error();
    }
    items.push_back(std::move(it));
  }
}

struct Dir {
  const std::string* path;
  mode_t want, asked;
  ModTime mtime;
};

// The tree written as unpacking writes it; the first failure.
base::Status write(const std::vector<Item>& items, size_t writers) {
  // As FilePool hands small files over.
  constexpr size_t kBatchFiles = 32;
  constexpr size_t kBatchBytes = 1u << 20;
  base::Workers pool(detail::writerThreads(writers), base::Workers::Limits{.maxBytes = 32u << 20, .maxJobs = 4096});
  std::vector<const Item*> batch;
  size_t batchBytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    pool.submit(
        [files = std::move(batch)]() -> base::Status {
          for (const Item* f : files) {
            if (auto st = detail::writeFileBytes(f->path, f->mode, f->data, f->mtime, true); !st) return st;
          }
          return {};
        },
        batchBytes);
    batch.clear();
    batchBytes = 0;
  };
  std::vector<Dir> dirs;
  for (const Item& it : items) {
    switch (it.type) {
      case ArchiveEntry::Type::kDir: {
        const mode_t asked = (it.mode & 01777) | 0700;
        if (::mkdir(it.path.c_str(), asked) != 0 && errno != EEXIST) return base::sysError("mkdir", it.path, errno);
        dirs.push_back({&it.path, it.mode & 01777, asked, it.mtime});
        break;
      }
      case ArchiveEntry::Type::kFile:
        batch.push_back(&it);
        batchBytes += it.data.size() + it.path.size();
        if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) flush();
        break;
      case ArchiveEntry::Type::kSymlink:
        if (auto st = detail::makeSymlink(it.path, it.link, it.mtime); !st) return st;
        break;
      case ArchiveEntry::Type::kHardLink:
        // Its target may still be with a writer.
        flush();
        if (auto st = pool.wait(); !st) return st;
        if (auto st = detail::makeHardLink(it.path, it.link); !st) return st;
        break;
    }
  }
  flush();
  if (auto st = pool.wait(); !st) return st;
  std::sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return *a.path > *b.path; });
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const Dir& d : dirs) {
    if (d.want != d.asked && ::chmod(d.path->c_str(), d.want & ~mask) != 0)
      return base::sysError("chmod", *d.path, errno);
    if (auto st = detail::setModTime(*d.path, d.mtime); !st) return st;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    (void)base::writeErr("usage: unpack-floor ARCHIVE DEST [WRITERS]\n");
    return 2;
  }
  const std::string dest = base::path::clean(argv[2]);
  const size_t writers = argc == 4 ? static_cast<size_t>(std::strtoul(argv[3], nullptr, 10)) : 0;
  auto items = load(argv[1], dest);
  if (!items) {
    (void)base::writeErr(items.error().message() + "\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  base::Status st;
  if (::mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) st = base::sysError("mkdir", dest, errno);
  if (st) st = write(*items, writers);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!st) {
    (void)base::writeErr(st.error().message() + "\n");
    return 1;
  }
  std::printf("floor: %.3f\n", took.count());
  return 0;
}

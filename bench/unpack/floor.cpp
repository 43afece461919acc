// unpack-floor [--install] ARCHIVE DEST [WRITERS]: what creating an
// archive's tree costs with nothing else on the way. The archive is first
// read whole into memory (untimed: names joined, parents found, data held);
// then the clock runs while the tree is written the way unpacking writes
// it: directories and links on this thread in archive order, regular files
// by the writer pool (base::Workers, as many threads as unpacking takes,
// batches of the same size) through writeFileBytes, straight from memory,
// and the directories' modes and times last, deepest first. --install
// writes it the way pkg install does into an empty root instead: every
// folder made and held open, each file at its own name there (created with
// its mode when the umask leaves it whole), small files in batches of one
// folder, each link as a temporary renamed on up to eight threads once all
// is written, then the folders' times. Prints the written phase's wall
// seconds ("floor: S").
// WRITERS as for unpack-driver; for --install it caps every pool.
#include <fcntl.h>
#include <sys/resource.h>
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fs.h"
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
  size_t folder = 0;  // the index of its folder among the directories
  std::string last;   // its name there
  std::string tmp;    // --install: its temporary's name there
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
      items.push_back({ArchiveEntry::Type::kDir, *p, {}, 0755, {}, {}, 0, base::path::base(*p), {}});
    }
  };
  for (;;) {
    auto e = (*r)->next();
    if (!e) return e.error();
    if (!e->has_value()) break;
    const ArchiveEntry& a = **e;
    Item it{a.type, base::path::join({dest, a.name}), a.linkName, a.mode, a.mtime, {}, 0, {}, {}};
    if (a.type == ArchiveEntry::Type::kHardLink) it.link = base::path::join({dest, a.linkName});
    if (it.path == dest) continue;
    parents(it.path);
    it.last = base::path::base(it.path);
    it.tmp = ".pkg-floor-" + std::to_string(items.size());
    if (a.type == ArchiveEntry::Type::kDir) {
      if (!dirs.insert(it.path).second) continue;
    } else if (a.type == ArchiveEntry::Type::kFile) {
      if (auto st = base::readAll(**r, it.data); !st) return st.error();
    }
    items.push_back(std::move(it));
  }
  // Folder 0 is DEST, then the directories in order.
  std::unordered_map<std::string, size_t> index{{dest, 0}};
  for (Item& it : items) {
    it.folder = index.at(base::path::dir(it.path));
    if (it.type == ArchiveEntry::Type::kDir) index.emplace(it.path, index.size());
  }
  return items;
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
  const mode_t umask = base::processUmask();
  base::Workers pool(detail::writerThreads(writers), base::Workers::Limits{.maxBytes = 32u << 20, .maxJobs = 4096});
  std::vector<const Item*> batch;
  size_t batchBytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    pool.submit(
        [files = std::move(batch), umask]() -> base::Status {
          for (const Item* f : files) {
            if (auto st = detail::writeFileBytes(f->path, f->mode, f->data, f->mtime, true, umask); !st) return st;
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

// The tree written as pkg install writes it; the first failure.
base::Status install(const std::vector<Item>& items, const std::string& dest) {
  // As the installer hands small files over and renames.
  constexpr size_t kBatchFiles = 64;
  constexpr size_t kBatchBytes = size_t{256} << 10;
  constexpr size_t kRenameChunk = 2048;
  // Every folder is held open, as the installer holds those it writes in.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Reserved: the writers look at it while folders are added.
  std::vector<base::Fd> folders;
  folders.reserve(1 + static_cast<size_t>(std::count_if(
                          items.begin(), items.end(), [](const Item& it) { return it.type == ArchiveEntry::Type::kDir; })));
  folders.emplace_back(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folders[0].valid()) return base::sysError("open", dest, errno);
  base::Workers pool(base::workerCount(8), base::Workers::Limits{.maxBytes = 32u << 20, .maxJobs = 4096});
  const mode_t mask = ::umask(022);
  ::umask(mask);
  std::vector<const Item*> batch;
  size_t batchBytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    pool.submit(
        [&folders, mask, files = std::move(batch)]() -> base::Status {
          for (const Item* f : files) {
            const int dir = folders[f->folder].get();
            const mode_t mode = f->mode & 07777;
            const bool atOpen = (mode & 07000) == 0 && (mode & mask) == 0;
            base::Fd out(::openat(dir, f->last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  atOpen ? mode : 0600));
            if (!out.valid()) return base::sysError("open", f->path, errno);
            if (auto st = base::writeAll(out.get(), f->data, f->path); !st) return st;
            if (!atOpen && ::fchmod(out.get(), mode) != 0) return base::sysError("chmod", f->path, errno);
            const struct timespec ts[2] = {{0, UTIME_OMIT}, {f->mtime.sec, static_cast<long>(f->mtime.nsec)}};
            if (f->mtime.set && ::futimens(out.get(), ts) != 0) return base::sysError("utime", f->path, errno);
            if (auto st = base::closeWritten(out, f->path); !st) return st;
          }
          return {};
        },
        batchBytes + kBatchBytes);
    batch.clear();
    batchBytes = 0;
  };
  std::vector<Dir> dirs;
  std::vector<const Item*> placed;  // links, renamed once all is written
  for (const Item& it : items) {
    switch (it.type) {
      case ArchiveEntry::Type::kDir: {
        const mode_t mode = it.mode & 07777;
        if (::mkdirat(folders[it.folder].get(), it.last.c_str(), 0700) != 0 && errno != EEXIST)
          return base::sysError("mkdir", it.path, errno);
        base::Fd d(::openat(folders[it.folder].get(), it.last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!d.valid() || ::fchmod(d.get(), mode) != 0) return base::sysError("chmod", it.path, errno);
        folders.push_back(std::move(d));
        dirs.push_back({&it.path, mode, mode, it.mtime});
        break;
      }
      case ArchiveEntry::Type::kFile:
        if (!batch.empty() && batch.back()->folder != it.folder) flush();
        batch.push_back(&it);
        batchBytes += it.data.size();
        if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) flush();
        break;
      case ArchiveEntry::Type::kSymlink: {
        const int dir = folders[it.folder].get();
        if (::symlinkat(it.link.c_str(), dir, it.tmp.c_str()) != 0) return base::sysError("symlink", it.path, errno);
        const struct timespec ts[2] = {{0, UTIME_OMIT}, {it.mtime.sec, static_cast<long>(it.mtime.nsec)}};
        if (it.mtime.set && ::utimensat(dir, it.tmp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
          return base::sysError("utime", it.path, errno);
        placed.push_back(&it);
        break;
      }
      case ArchiveEntry::Type::kHardLink:
        return base::Error(it.path + ": hard links are not timed here");
    }
  }
  flush();
  if (auto st = pool.wait(); !st) return st;
  {
    base::Workers renamers(base::workerCount(8));
    for (size_t from = 0; from < placed.size(); from += kRenameChunk) {
      const size_t to = std::min(placed.size(), from + kRenameChunk);
      renamers.submit([&, from, to]() -> base::Status {
        for (size_t k = from; k < to; ++k) {
          const int dir = folders[placed[k]->folder].get();
          if (::renameat(dir, placed[k]->tmp.c_str(), dir, placed[k]->last.c_str()) != 0)
            return base::sysError("rename", placed[k]->path, errno);
        }
        return {};
      });
    }
    if (auto st = renamers.wait(); !st) return st;
  }
  std::sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return *a.path > *b.path; });
  for (const Dir& d : dirs) {
    if (auto st = detail::setModTime(*d.path, d.mtime); !st) return st;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const bool asInstall = argc > 1 && std::string_view(argv[1]) == "--install";
  if (asInstall) {
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 4) {
    (void)base::writeErr("usage: unpack-floor [--install] ARCHIVE DEST [WRITERS]\n");
    return 2;
  }
  const std::string dest = base::path::clean(argv[2]);
  const size_t writers = argc == 4 ? static_cast<size_t>(std::strtoul(argv[3], nullptr, 10)) : 0;
  if (asInstall && writers != 0) base::capWorkers(writers);
  auto items = load(argv[1], dest);
  if (!items) {
    (void)base::writeErr(items.error().message() + "\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  base::Status st;
  if (::mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) st = base::sysError("mkdir", dest, errno);
  if (st) st = asInstall ? install(*items, dest) : write(*items, writers);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!st) {
    (void)base::writeErr(st.error().message() + "\n");
    return 1;
  }
  std::printf("floor: %.3f\n", took.count());
  return 0;
}

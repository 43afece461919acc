/*
 * Packs a staging directory into one compressed tar that opens with a package record. makePackage
 * drives the run: names and output directory are settled first, then scanStaging turns the tree
 * into a sorted list, and both the record and the tar are made from that one list. writeArchive
 * feeds libarchive, whose tar bytes come back through Writer::onWrite into the ZstdFrameWriter and
 * on to the temporary file. Sizes and modes date from the scan, so addFile compares each file with
 * them when it opens it. The commit comes last, so an error at an earlier step returns before the
 * package gets its final name.
 */
#include "mkpkg/mkpkg.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/fdio.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/tempfile.h"
#include "base/workers.h"
#include "mkpkg/zstd_frames.h"
#include "pkg/packager/contract.h"
#include "pkg/packager/packager.h"

namespace pkg::mkpkg {

namespace {

base::Status checkText(std::string_view what, const std::string& value) {
  // Several of these strings later pass through c_str(), which would end silently at an embedded
  // NUL.
  if (value.find('\0') != std::string::npos)
    return base::Error("invalid " + std::string(what) + " " + base::quote(value) +
                       ": contains a NUL byte");
  if (!base::validUtf8(value))
    return base::Error("invalid " + std::string(what) + " " + base::quote(value) +
                       ": not valid UTF-8");
  return {};
}

// What pkg accepts as a package name: it names one folder in the database.
base::Status checkDirName(std::string_view what, const std::string& value) {
  // Emptiness is tested first so that it gets its own message; checkText then runs before
  // isPackageName so that a NUL or bad UTF-8 is named as the cause.
  if (value.empty()) return base::Error(std::string(what) + " cannot be empty");
  if (auto st = checkText(what, value); !st) return st;
  if (!packager::isPackageName(value))
    return base::Error("invalid " + std::string(what) + " " + base::quote(value) +
                       ": not a single directory name");
  return {};
}

// Frames compressed at once; more gains little at level 3, where reading
// the files is half the work.
constexpr size_t kCompressThreads = 4;

// Whole seconds only: the nanoseconds are dropped here, and fillCommon writes a zero nanosecond
// part to match.
int64_t mtimeOf(const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec); }


// The libarchive writer, released on every way out, its tar going into
// the frame writer.
class Writer {
 public:
  // archive_write_new can return null, and a constructor has no status to return, so writeArchive
  // tests get() before using the writer.
  explicit Writer(ZstdFrameWriter& out) : a_(archive_write_new()), out_(out) {}
  ~Writer() {
    // Freeing an archive that was not closed makes libarchive try to close it, which may call
    // onWrite once more. The frame writer must therefore outlive this object.
    if (a_ != nullptr) archive_write_free(a_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  struct archive* get() const { return a_; }

  // The failure of the output itself says more than libarchive's text.
  base::Error error(const std::string& what) const {
    if (outError_) return *outError_;
    const char* msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
    return base::Error(what + ": " + (msg != nullptr ? msg : "archive error"));
  }

  // The callback is static because libarchive is a C library; self is the Writer handed to
  // archive_write_open2. It reports all n bytes as taken, since the frame writer either accepts
  // the whole block or fails.
  static la_ssize_t onWrite(struct archive* a, void* self, const void* data, size_t n) {
    auto* w = static_cast<Writer*>(self);
    if (auto st = w->out_.write(static_cast<const char*>(data), n); !st) {
      w->outError_ = st.error();
      // The message goes through "%s" because it may hold a path with percent signs, which would
      // otherwise be read as format directives.
      archive_set_error(a, EIO, "%s", st.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

 private:
  struct archive* a_;
  ZstdFrameWriter& out_;
  std::optional<base::Error> outError_;
};

// Owns one archive_entry for the length of a scope, so the early returns in addFile and
// writeArchive release it too.
class Entry {
 public:
  Entry() : e_(archive_entry_new()) {}
  ~Entry() { archive_entry_free(e_); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  struct archive_entry* get() const { return e_; }

 private:
  struct archive_entry* e_;
};

// libarchive converts names between the locale's character set and the
// pax header's UTF-8; names were checked to be UTF-8, so the writer runs
// in a UTF-8 locale on this thread whatever the process's locale is.
class Utf8Locale {
 public:
  Utf8Locale() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    // uselocale changes this thread only and returns the previous setting, which the destructor
    // puts back.
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(nullptr)) {
      // The old locale goes back before loc_ is freed: freeing a locale that a thread still uses
      // is undefined.
      uselocale(old_);
      freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  bool ok() const { return loc_ != static_cast<locale_t>(nullptr); }

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// The link target counts as well as the path, since both go into the tar header. The cast matters
// where char is signed: byte 0xC3 would be -61 there and pass for ASCII.
bool isAscii(const StagedEntry& s) {
  auto ascii = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  return ascii(s.path) && ascii(s.linkTarget);
}

// Owners are root:root whoever packs; only the modification time is kept,
// so the same tree gives the same bytes.
void fillCommon(struct archive_entry* e, const std::string& path, mode_t type, mode_t perm,
                int64_t mtime) {
  archive_entry_copy_pathname(e, path.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, perm);
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
  archive_entry_copy_uname(e, "root");
  archive_entry_copy_gname(e, "root");
  archive_entry_set_mtime(e, static_cast<time_t>(mtime), 0);
}

// archive_write_data may take fewer bytes than offered, so the loop moves on by what was taken.
// Zero counts as failure, or a writer that makes no progress would keep the loop spinning.
base::Status writeData(const Writer& w, const char* data, size_t n, const std::string& what) {
  while (n > 0) {
    la_ssize_t k = archive_write_data(w.get(), data, n);
    if (k <= 0) return w.error("write " + what);
    data += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

// ARCHIVE_WARN is below ARCHIVE_OK too, so a header libarchive could only write with a warning,
// such as a name it failed to convert, stops the package.
base::Status writeHeader(const Writer& w, const Entry& e, const std::string& what) {
  int r = archive_write_header(w.get(), e.get());
  if (r < ARCHIVE_OK) return w.error("write " + what);
  return {};
}

// The tar header states the size before the data follows, so the file must still be what the scan
// saw. O_NOFOLLOW refuses a symbolic link put in its place since then, and fstat looks at the
// opened file rather than at its name again.
base::Status addFile(const Writer& w, const std::string& staging, const StagedEntry& s) {
  std::string full = base::path::join({staging, s.path});
  auto fd = base::openFile(full, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::sysError("stat", full, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != s.size)
    return base::Error("file changed while packing: " + full);

  Entry e;
  fillCommon(e.get(), s.path, AE_IFREG, s.mode, s.mtime);
  archive_entry_set_size(e.get(), s.size);
  if (auto h = writeHeader(w, e, s.path); !h) return h;

  std::string buf(1 << 16, '\0');
  // Reads exactly the size given in the header. A file of 150000 bytes takes full reads of 65536,
  // 65536 and 18928; bytes appended meanwhile are not read, and an early end of file is an error.
  int64_t left = s.size;
  while (left > 0) {
    if (auto c = base::interrupt::check(); !c) return c;
    auto n = base::readSome(fd->get(), buf.data(),
                            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))), full);
    if (!n) return n.error();
    if (*n == 0) return base::Error("file changed while packing: " + full);
    if (auto d = writeData(w, buf.data(), *n, s.path); !d) return d;
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

// The order of the locals matters: they are destroyed in reverse, so the Writer goes first, while
// the frame writer it points to and the locale it converts names under still exist.
base::Status writeArchive(int fd, const std::string& outPath, const Options& opts,
                          const std::string& record, const std::vector<StagedEntry>& entries) {
  Utf8Locale utf8;
  // A new root may hold no locale at all; ASCII names read the same in
  // every character set, so only other names need C.UTF-8.
  if (!utf8.ok() && !std::all_of(entries.begin(), entries.end(), isAscii))
    return base::Error("write " + outPath + ": the C.UTF-8 locale is not available");
  ZstdFrameWriter frames(fd, outPath, base::workerCount(kCompressThreads));
  Writer w(frames);
  if (w.get() == nullptr) return base::Error("write " + outPath + ": out of memory");
  // Restricted pax: plain ustar headers, an extended header only for what
  // ustar cannot hold (long or non-ASCII names, large sizes). The tar
  // comes to us uncompressed; the frames are our own.
  if (archive_write_set_format_pax_restricted(w.get()) != ARCHIVE_OK) return w.error("write " + outPath);
  if (archive_write_open2(w.get(), &w, nullptr, &Writer::onWrite, nullptr, nullptr) != ARCHIVE_OK)
    return w.error("write " + outPath);

  {
    // The record is the first entry, ahead of the staged tree, and carries the package date as its
    // time. Its size must be set before the header is written.
    Entry e;
    fillCommon(e.get(), ".pkginfo", AE_IFREG, 0644, opts.date);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(record.size()));
    if (auto h = writeHeader(w, e, ".pkginfo"); !h) return h;
    if (auto d = writeData(w, record.data(), record.size(), ".pkginfo"); !d) return d;
  }
  // In the sorted list a folder comes before what it holds, because its path is a prefix of
  // theirs: "usr", then "usr/bin".
  for (const auto& s : entries) {
    if (auto c = base::interrupt::check(); !c) return c;
    switch (s.kind) {
      case StagedEntry::Kind::kDir: {
        Entry e;
        fillCommon(e.get(), s.path, AE_IFDIR, s.mode, s.mtime);
        if (auto h = writeHeader(w, e, s.path); !h) return h;
        break;
      }
      case StagedEntry::Kind::kSymlink: {
        Entry e;
        fillCommon(e.get(), s.path, AE_IFLNK, s.mode, s.mtime);
        archive_entry_copy_symlink(e.get(), s.linkTarget.c_str());
        if (auto h = writeHeader(w, e, s.path); !h) return h;
        break;
      }
      // scanStaging yields no kHardLink: each name of a hard-linked file is a regular file to
      // lstat and is packed with its own copy of the data.
      case StagedEntry::Kind::kFile:
      case StagedEntry::Kind::kHardLink:
        if (auto st = addFile(w, opts.staging, s); !st) return st;
        break;
    }
  }
  // Closing makes libarchive send its last blocks and the end-of-archive marker through onWrite,
  // so it has to come before frames.finish(), which accepts nothing after it.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return w.error("write " + outPath);
  return frames.finish();
}

}  // namespace

// Always UTC, as the closing Z says: 0 gives "1970-01-01T00:00:00Z". The result is empty when
// gmtime_r cannot represent the year.
std::string formatDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

base::Result<int64_t> packageDate(const char* sourceDateEpoch) {
  if (sourceDateEpoch == nullptr || *sourceDateEpoch == '\0')
    return static_cast<int64_t>(::time(nullptr));
  std::string_view v(sourceDateEpoch);
  // A plain count of seconds that gmtime can render as a four-digit year.
  bool digits = v.size() <= 11 && std::all_of(v.begin(), v.end(), [](char c) {
                  return c >= '0' && c <= '9';
                });
  // stoll runs only once the text is known to be at most eleven digits, so it can neither throw
  // nor overflow. "1700000000" passes; "-1", "1.5" and "17 " are refused.
  if (!digits || std::stoll(std::string(v)) > 253402300799LL)
    return base::Error("invalid SOURCE_DATE_EPOCH " + base::quote(v) +
                       ": not a number of seconds since 1970-01-01T00:00:00Z");
  return static_cast<int64_t>(std::stoll(std::string(v)));
}

// Name and version are joined into the file name and, by default, the output folder, so a slash in
// either would shift the package elsewhere: version "1.0/2" would name a file "2.pkg.tar.zst" in a
// folder "NAME-1.0". Dependencies follow the same rule as the package name.
base::Status checkNames(const Options& opts) {
  if (auto st = checkDirName("package name", opts.name); !st) return st;
  if (opts.version.empty()) return base::Error("package version cannot be empty");
  if (auto st = checkText("package version", opts.version); !st) return st;
  if (opts.version.find('/') != std::string::npos)
    return base::Error("invalid package version " + base::quote(opts.version) +
                       ": contains \"/\"");
  if (auto st = checkText("description", opts.description); !st) return st;
  for (const auto& d : opts.dependencies)
    if (auto st = checkDirName("dependency", d); !st) return st;
  if (opts.staging.empty()) return base::Error("staging directory cannot be empty");
  if (opts.staging.find('\0') != std::string::npos)
    return base::Error("invalid staging directory " + base::quote(opts.staging) +
                       ": contains a NUL byte");
  return {};
}

base::Result<std::vector<StagedEntry>> scanStaging(const std::string& staging) {
  struct stat top {};
  // stat follows links, so the staging directory itself may be a symbolic link to a directory.
  // Entries below it are read with lstat and packed as the links they are.
  if (::stat(staging.c_str(), &top) != 0) return base::sysError("stat", staging, errno);
  if (!S_ISDIR(top.st_mode)) return base::Error("staging directory " + staging + " is not a directory");

  std::vector<StagedEntry> out;
  std::vector<std::string> pending{""};  // relative folders still to read
  bool anyFile = false;
  // Folders wait on a stack instead of a recursion, so deep trees cost no call depth. Links to
  // folders are not entered, which also keeps a link loop from trapping the walk.
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string dir = rel.empty() ? staging : base::path::join({staging, rel});
    auto list = base::readDirSorted(dir);
    if (!list) return list.error();
    for (const auto& d : *list) {
      std::string path = rel.empty() ? d.name : rel + "/" + d.name;
      std::string full = base::path::join({staging, path});
      if (!base::validUtf8(path))
        return base::Error("file name " + base::quote(path) +
                           " is not valid UTF-8, which a .pkginfo record cannot hold");
      // Compared by the full relative path, so a file of that name deeper in the tree does not
      // clash with the record.
      if (path == packager::kRecordName)
        return base::Error(full + " exists: pkg-mkpkg writes the package record itself");
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return base::sysError("lstat", full, errno);
      StagedEntry e;
      e.path = path;
      e.mode = st.st_mode & 07777;
      e.mtime = mtimeOf(st);
      if (S_ISDIR(st.st_mode)) {
        e.kind = StagedEntry::Kind::kDir;
        pending.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        e.kind = StagedEntry::Kind::kFile;
        e.size = static_cast<int64_t>(st.st_size);
      } else if (S_ISLNK(st.st_mode)) {
        e.kind = StagedEntry::Kind::kSymlink;
        auto target = base::readLinkAt(AT_FDCWD, full, full);
        if (!target) return target.error();
        if (!base::validUtf8(*target))
          return base::Error("symbolic link " + path + " has a target that is not valid UTF-8: " +
                             base::quote(*target));
        e.linkTarget = std::move(*target);
      } else {
        return base::Error(full +
                           " is not a regular file, symbolic link or directory, "
                           "which a package cannot hold");
      }
      // Folders are exempt from the database check and do not count as content: a staging tree
      // made of empty folders alone is refused below.
      if (e.kind != StagedEntry::Kind::kDir) {
        if (packager::insideDatabase(path))
          return base::Error(path + " lies in the package database (" + std::string(packager::kDatabaseDir) +
                             "), where pkg install refuses to write");
        anyFile = true;
      }
      out.push_back(std::move(e));
    }
  }
  if (!anyFile)
    return base::Error("staging directory " + staging +
                       " holds no file or symbolic link: nothing to package");
  // The walk order depends on the stack, so the sort settles it, and with it the record and the
  // tar. Plain byte order does not keep a folder next to its contents: "a" is followed by "a-b"
  // and then "a/b", since "-" is below "/".
  std::sort(out.begin(), out.end(),
            [](const StagedEntry& a, const StagedEntry& b) { return a.path < b.path; });
  return out;
}

base::Result<std::string> outputDir(const Options& opts) {
  std::string dir = opts.outDir;
  if (dir.empty()) {
    // With staging "/w/staging/foo", name "foo" and version "1.0", the parent is "/w/staging", its
    // last part is "staging", and the result is "/w/packages/foo-1.0".
    std::string parent = base::path::dir(base::path::clean(opts.staging));
    if (base::path::base(parent) != "staging")
      return base::Error("cannot tell the work tree from " + opts.staging +
                         " (not inside a staging folder): name the output directory with -o");
    dir = base::path::join({base::path::dir(parent), "packages", opts.name + "-" + opts.version});
  }
  std::string absOut = base::path::absolute(dir);
  std::string absStaging = base::path::absolute(opts.staging);
  // The added slash keeps siblings apart: "/w/stage2" is not inside "/w/stage". Root is taken as
  // it is, because "//" would match no path. An output directory within the staging tree would put
  // finished packages among the files of the next scan.
  if (absOut == absStaging || absOut.starts_with(absStaging == "/" ? "/" : absStaging + "/"))
    return base::Error("output directory " + dir + " lies inside the staging directory " +
                       opts.staging);
  return dir;
}

// Everything that can be refused from the options and the tree is checked before mkdirAll, the
// first step that changes the disk.
base::Result<std::string> makePackage(const Options& opts) {
  if (auto st = checkNames(opts); !st) return st.error();
  auto dir = outputDir(opts);
  if (!dir) return dir.error();
  auto entries = scanStaging(opts.staging);
  if (!entries) return entries.error();

  packager::PkgInfo info;
  info.Name = opts.name;
  info.Version = opts.version;
  info.Description = opts.description;
  info.Dependencies = opts.dependencies;
  // The record lists files and symbolic links in the scan's sorted order; folders go into the tar
  // but not into this list.
  for (const auto& e : *entries)
    if (e.kind != StagedEntry::Kind::kDir) info.Files.push_back(e.path);
  info.InstallDate = formatDate(opts.date);
  std::string record = packager::formatPkgInfo(info);

  if (auto st = base::mkdirAll(*dir, 0755); !st) return st.error();
  std::string fileName = opts.name + "-" + opts.version + ".pkg.tar.zst";
  std::string outPath = base::path::join({*dir, fileName});

  // Written beside its place and renamed there, so a failure or a signal
  // never leaves a partial package under the final name.
  base::interrupt::Guard guard;
  auto tmp = base::TempFile::create(base::tempStem(*dir, "." + fileName + "."), 0644, [&](const std::string&) {
    return base::Error("cannot create a temporary file in " + *dir);
  });
  if (!tmp) return tmp.error();
  if (auto st = writeArchive(tmp->fd(), outPath, opts, record, *entries); !st) return st.error();
  // Synced before the rename, so that the final name is not given to data still on its way to the
  // disk.
  if (auto st = tmp->sync(); !st) return st.error();
  // A last look for a stop signal: one that came during the final writes or the sync still
  // prevents the rename.
  if (auto st = base::interrupt::check(); !st) return st.error();
  if (auto st = tmp->commit(outPath); !st) return st.error();
  return outPath;
}

}  // namespace pkg::mkpkg

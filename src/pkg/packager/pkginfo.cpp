#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/packager/detail/decoders.h"
#include "pkg/packager/packager.h"
#include "pkg/toml/basic_string.h"
#include "pkg/toml/decode.h"

namespace pkg::packager {

namespace {

// Items a and b give ["a", "b"]; an empty list gives [].
void appendArray(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    toml::appendBasicString(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::string formatPkgInfo(const PkgInfo& info) {
  std::string out;
  out += "name = ";
  toml::appendBasicString(out, info.Name);
  out += "\nversion = ";
  toml::appendBasicString(out, info.Version);
  out += "\ndescription = ";
  toml::appendBasicString(out, info.Description);
  out += "\ndependencies = ";
  appendArray(out, info.Dependencies);
  out += "\nfiles = ";
  appendArray(out, info.Files);
  out += "\ninstall_date = ";
  toml::appendBasicString(out, info.InstallDate);
  out += '\n';
  return out;
}

size_t formattedSize(const PkgInfo& info) {
  auto list = [](const std::vector<std::string>& items) {
    size_t n = 2 + (items.empty() ? 0 : 2 * (items.size() - 1));
    for (const auto& i : items) n += toml::basicStringSize(i);
    return n;
  };
  // The keys, " = " and the line feeds of the six lines.
  constexpr size_t kFixed = sizeof("name") + sizeof("version") + sizeof("description") + sizeof("dependencies") +
                            sizeof("files") + sizeof("install_date") - 6 + 6 * 4;
  return kFixed + toml::basicStringSize(info.Name) + toml::basicStringSize(info.Version) +
         toml::basicStringSize(info.Description) + list(info.Dependencies) + list(info.Files) +
         toml::basicStringSize(info.InstallDate);
}

namespace detail {

base::Result<PkgInfo> decodeToml(std::string_view doc) {
  PkgInfo info;
  toml::RecordSchema schema("PkgInfo");
  schema.text("name", &info.Name)
      .text("version", &info.Version)
      .text("description", &info.Description)
      .textList("dependencies", &info.Dependencies)
      .textList("files", &info.Files)
      .text("install_date", &info.InstallDate);
  if (auto st = toml::decode(doc, schema); !st) return st.error();
  return info;
}

}  // namespace detail

base::Result<PkgInfo> decodePkgInfo(std::string_view document, const RecordParts& keep) {
  {
    PkgInfo info;
    if (detail::decodeAsWritten(document, info, keep)) return info;
  }
  auto info = detail::decodeToml(document);
  if (!info) return info;
  if (!keep.dependencies) std::vector<std::string>().swap(info->Dependencies);
  if (!keep.files) std::vector<std::string>().swap(info->Files);
  if (keep.files && keep.keepFile)
    std::erase_if(info->Files, [&](const std::string& f) { return !keep.keepFile(f); });
  return info;
}

namespace {

std::string tooLarge(const std::string& path, int64_t cap, std::string_view what) {
  return "read " + path + ": larger than the " + std::to_string(cap >> 20) + " MiB a " + std::string(what) + " may have";
}

// The bytes of the open file fd, refused unless it is a regular file of at
// most cap bytes.
base::Result<std::string> readOpened(int fd, const std::string& path, int64_t cap, std::string_view what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::sysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::sysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + path + ": not a regular file");
  if (st.st_size > cap) return base::Error(tooLarge(path, cap, what));
  // Read straight into place, one byte more than the size to see the end;
  // the size may change while reading, and the cap holds for what is read.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  base::FdReader r(fd, path);
  for (;;) {
    if (have == out.size()) {
      if (static_cast<int64_t>(have) > cap) return base::Error(tooLarge(path, cap, what));
      out.resize(std::min<size_t>(have * 2, static_cast<size_t>(cap) + 1));
    }
    auto k = r.read(out.data() + have, out.size() - have);
    if (!k) return k.error();
    if (*k == 0) break;
    have += *k;
    // The size fstat gave, read, and the extra byte not there: the end,
    // without one more read to hear it (a record is read per package).
    if (have == static_cast<size_t>(st.st_size) && have < out.size()) break;
  }
  if (static_cast<int64_t>(have) > cap) return base::Error(tooLarge(path, cap, what));
  out.resize(have);
  return out;
}

}  // namespace

base::Result<std::string> readCappedAt(int dirFd, const std::string& name, const std::string& path, int64_t cap,
                                       std::string_view what) {
  // O_NONBLOCK: a FIFO must not stall the open; it is refused below.
  int fd = base::openAt(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    struct stat lst;
    if (e == ELOOP && ::fstatat(dirFd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
      return base::Error("open " + path + ": is a symbolic link, not a regular file", ELOOP);
    return base::sysError("open", path, e);
  }
  base::Fd owned(fd);
  return readOpened(fd, path, cap, what);
}

base::Result<std::string> readRecordAt(int dirFd, const std::string& name, const std::string& path) {
  return readCappedAt(dirFd, name, path, kMaxRecordSize, "record");
}

base::Result<std::string> readRecordOpened(int fd, const std::string& path) {
  return readOpened(fd, path, kMaxRecordSize, "record");
}

base::Result<PkgInfo> readPkgInfoAt(int dirFd, const std::string& name, const std::string& path,
                                    const RecordParts& keep) {
  auto text = readRecordAt(dirFd, name, path);
  if (!text) return text.error();
  return decodePkgInfo(*text, keep);
}

// O_PATH needs no read permission on the folder. Links in the folder part are followed; only the
// last name refuses them.
base::Result<PkgInfo> readPkgInfoFromFile(const std::string& path) {
  std::string dir(base::path::dir(path));
  std::string name = base::path::base(path);
  // A failure to reach the folder is the record's open failing.
  base::Fd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return base::sysError("open", path, errno);
  return readPkgInfoAt(dfd.get(), name, path);
}

}  // namespace pkg::packager

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/syserr.h"
#include "pkg/packager/packager.h"
#include "pkg/toml/basic_string.h"
#include "pkg/toml/decode.h"

namespace pkg::packager {

namespace {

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

base::Result<PkgInfo> decodePkgInfo(std::string_view document) {
  PkgInfo info;
  toml::RecordSchema schema("PkgInfo");
  schema.text("name", &info.Name)
      .text("version", &info.Version)
      .text("description", &info.Description)
      .textList("dependencies", &info.Dependencies)
      .textList("files", &info.Files)
      .text("install_date", &info.InstallDate);
  if (auto st = toml::decode(document, schema); !st) return st.error();
  return info;
}

base::Result<std::string> readRecordAt(int dirFd, const std::string& name, const std::string& path) {
  return readCappedAt(dirFd, name, path, kMaxRecordSize, "record");
}

base::Result<std::string> readCappedAt(int dirFd, const std::string& name, const std::string& path, int64_t cap,
                                       std::string_view what) {
  const std::string larger = "read " + path + ": larger than the " + std::to_string(cap >> 20) + " MiB a " +
                             std::string(what) + " may have";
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
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::sysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::sysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + path + ": not a regular file");
  if (st.st_size > cap) return base::Error(larger);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  base::FdReader r(fd, path);
  // The size may change while reading: the cap holds for what is read.
  char buf[64 * 1024];
  for (;;) {
    auto k = r.read(buf, sizeof buf);
    if (!k) return k.error();
    if (*k == 0) break;
    if (static_cast<int64_t>(out.size() + *k) > cap) return base::Error(larger);
    out.append(buf, *k);
  }
  return out;
}

base::Result<PkgInfo> readPkgInfoAt(int dirFd, const std::string& name, const std::string& path) {
  auto text = readRecordAt(dirFd, name, path);
  if (!text) return text.error();
  return decodePkgInfo(*text);
}

base::Result<PkgInfo> readPkgInfoFromFile(const std::string& path) {
  std::string dir(base::path::dir(path));
  std::string name = base::path::base(path);
  // A failure to reach the folder is the record's open failing.
  base::Fd dfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return base::sysError("open", path, errno);
  return readPkgInfoAt(dfd.get(), name, path);
}

}  // namespace pkg::packager

// The RAR path as the unpacker drives it, over a volume set held in memory:
// open (volume naming included), every entry header, every entry's data to
// its end. An input holding the separator is a multi-volume set: its first
// byte picks the naming ('0': NAME.rar, NAME.r00, ...; '1': NAME.part1.rar,
// ...; else NAME.part01.rar, ...) and the rest is split at the separator.
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "pkg/unpack/formats/rar.h"
#include "support.h"

namespace {

constexpr std::string_view kSeparator = "\n--next-volume--\n";

std::map<std::string, std::string> volumeSet(std::string_view input, std::string& first) {
  std::map<std::string, std::string> set;
  if (input.find(kSeparator) == std::string_view::npos) {
    first = "set.rar";
    set[first] = std::string(input);
    return set;
  }
  const char scheme = input[0];
  auto parts = fuzz::split(input.substr(1), kSeparator);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name;
    if (scheme == '0') {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".r%02zu", i - 1);
      name = i == 0 ? "set.rar" : "set" + std::string(suffix);
    } else if (scheme == '1') {
      name = "set.part" + std::to_string(i + 1) + ".rar";
    } else {
      char n[16];
      std::snprintf(n, sizeof n, "%02zu", i + 1);
      name = "set.part" + std::string(n) + ".rar";
    }
    set[name] = std::move(parts[i]);
  }
  first = scheme == '0' ? "set.rar" : scheme == '1' ? "set.part1.rar" : "set.part01.rar";
  return set;
}

base::Result<base::Fd> memoryFile(const std::string& bytes) {
  base::Fd fd(::memfd_create("rar-volume", MFD_CLOEXEC));
  if (!fd.valid()) return base::Error("memfd_create failed");
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t k = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (k <= 0) return base::Error("memfd write failed");
    off += static_cast<size_t>(k);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::Error("memfd seek failed");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pkg::unpack::formats::RarReader;
  std::string first;
  const auto set = volumeSet(std::string_view(reinterpret_cast<const char*>(data), size), first);
  pkg::unpack::formats::RarVolumeSource source{
      [&set](const std::string& p) { return set.count(p) != 0; },
      [&set](const std::string& p) -> base::Result<base::Fd> {
        auto it = set.find(p);
        if (it == set.end()) return base::Error("open " + p + ": no such file or directory");
        return memoryFile(it->second);
      }};
  auto rar = RarReader::open(first, source);
  if (!rar) return 0;
  std::vector<char> buf(64 * 1024);
  // Output is bounded like the codecs': a multiple of the input plus a constant.
  const size_t limit = size * 64 + (8u << 20);
  size_t total = 0;
  for (int entries = 0; entries < 10000; ++entries) {
    auto e = (*rar)->next();
    if (!e || !e->has_value()) return 0;
    for (;;) {
      auto k = (*rar)->read(buf.data(), buf.size());
      if (!k || *k == 0) break;
      total += *k;
      if (total > limit) return 0;
    }
  }
  return 0;
}

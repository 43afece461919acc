#include "base/fs.h"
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

base::Result<PkgInfo> readPkgInfoFromFile(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return text.error();
  return decodePkgInfo(*text);
}

}  // namespace pkg::packager

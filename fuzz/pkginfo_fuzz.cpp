// The .pkginfo record: any bytes decode to a record or a "toml: " error, and
// every record that decodes survives a round trip: formatting it and
// decoding the text gives the same record, and formatting that gives the
// same text. The reading that skips the TOML tree takes only what the TOML
// decoder takes, and reads it the same way.
#include "pkg/packager/detail/decoders.h"
#include "pkg/packager/packager.h"
#include "support.h"

namespace {

bool same(const pkg::packager::PkgInfo& a, const pkg::packager::PkgInfo& b) {
  return a.Name == b.Name && a.Version == b.Version && a.Description == b.Description &&
         a.Dependencies == b.Dependencies && a.Files == b.Files && a.InstallDate == b.InstallDate;
}

void checkText(const std::string& s) {
  if (!fuzz::validUtf8(s)) fuzz::fail("decoded text is not UTF-8", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pkg::packager;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  PkgInfo fast;
  if (detail::decodeAsWritten(doc, fast)) {
    auto full = detail::decodeToml(doc);
    if (!full) fuzz::fail("taken without the tree, refused by TOML", full.error().message());
    if (!same(fast, *full)) fuzz::fail("read without the tree differently", std::string(doc));
  }
  auto info = decodePkgInfo(doc);
  if (!info) {
    if (info.error().message().rfind("toml: ", 0) != 0) fuzz::fail("error without toml prefix", info.error().message());
    return 0;
  }
  for (const auto* s : {&info->Name, &info->Version, &info->Description, &info->InstallDate}) checkText(*s);
  for (const auto* l : {&info->Dependencies, &info->Files})
    for (const auto& s : *l) checkText(s);
  const std::string text = formatPkgInfo(*info);
  PkgInfo written;
  if (!detail::decodeAsWritten(text, written) || !same(written, *info))
    fuzz::fail("a written record is not read without the tree", text);
  auto again = decodePkgInfo(text);
  if (!again) fuzz::fail("formatted record does not decode", text + "\n" + again.error().message());
  if (!same(*info, *again)) fuzz::fail("round trip changed the record", text);
  if (formatPkgInfo(*again) != text) fuzz::fail("formatting is not stable", text);
  return 0;
}

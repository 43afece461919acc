// Recipe loading end to end: decoding, then validation. A recipe that loads
// has every field validation demands and only UTF-8 texts; a failure is a
// decoding error or one of validation's messages.
#include "pkg/recipe/recipe.h"
#include "support.h"

namespace {

void checkText(const std::string& s) {
  if (!fuzz::validUtf8(s)) fuzz::fail("recipe text is not UTF-8", s);
}

void checkList(const std::vector<std::string>& l) {
  for (const auto& s : l) checkText(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemReader in(data, size, fuzz::pieceFor(size));
  auto r = pkg::recipe::ParseRecipeFromReader(in);
  if (!r) {
    const std::string& m = r.error().message();
    if (m.rfind("failed to parse recipe: toml: ", 0) != 0 && m.rfind("recipe must have ", 0) != 0 &&
        m.rfind("invalid recipe ", 0) != 0)
      fuzz::fail("unexpected error form", m);
    return 0;
  }
  if (r->Name.empty() || r->Version.empty() || r->Source.URL.empty() || r->Source.Sha256.empty() ||
      r->Build.Commands.empty())
    fuzz::fail("a recipe without a required field loaded");
  for (const auto* s : {&r->Name, &r->Version, &r->Description, &r->Source.URL, &r->Source.Sha256}) checkText(*s);
  for (const auto* l : {&r->Source.Patches, &r->Build.Commands, &r->Build.Env, &r->Package.Commands, &r->Dependencies})
    checkList(*l);
  for (const auto& [k, v] : r->Options) checkText(k);
  return 0;
}

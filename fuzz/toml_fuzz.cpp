// Any byte sequence decodes to a record or to one "toml: " error: no crash,
// no hang, no unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/toml/decode.h"

namespace {

// Decodes the fuzzer's bytes against a recipe-shaped schema and aborts when a failure's message
// does not begin with "toml: ". The schema holds pointers to this struct's own fields, so the
// struct must stay in place and outlive the decode; the entry point keeps it as a local across the
// call. Each input gets a fresh one, so nothing decoded earlier can influence a later run.
struct RecipeShape {
  std::string name, version, description, url, sha256;
  std::vector<std::string> dependencies, patches, buildCommands, env, packageCommands;
  std::map<std::string, bool> options;

  pkg::toml::RecordSchema schema() {
    pkg::toml::RecordSchema source("recipe.Source");
    source.text("url", &url).text("sha256", &sha256).textList("patches", &patches);
    pkg::toml::RecordSchema build("recipe.Build");
    build.textList("commands", &buildCommands).textList("env", &env);
    pkg::toml::RecordSchema package("recipe.Package");
    package.textList("commands", &packageCommands);
    pkg::toml::RecordSchema s("recipe.Recipe");
    s.text("name", &name)
        .text("version", &version)
        .text("description", &description)
        .section("source", std::move(source))
        .section("build", std::move(build))
        .section("package", std::move(package))
        .textList("dependencies", &dependencies)
        .boolMap("options", &options);
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  RecipeShape r;
  auto st = pkg::toml::decode(doc, r.schema());
  // Searching backwards from position 0 can match at offset 0 alone, which makes this a prefix
  // test.
  if (!st && st.error().message().rfind("toml: ", 0) != 0) std::abort();
  return 0;
}

/*
 * Loads a recipe from a TOML document and derives the package's file and folder names from it.
 * Parsing by path opens the file and hands a reader to the stream version, which reads everything,
 * decodes it through a schema bound to a local record, and validates the result before returning
 * it. The name and version checks matter to the path methods, which join both into a folder name
 * without checking again.
 */
#include "pkg/recipe/recipe.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "pkg/toml/decode.h"

namespace pkg::recipe {

namespace {

// The recipe's TOML keys, bound to a fresh record's fields in field order.
toml::RecordSchema recipeSpec(Recipe& r) {
  // The schema holds raw pointers into r, so r must stay alive and in place until decoding ends.
  // Each nested schema is moved into its parent, which then owns it.
  toml::RecordSchema source("recipe.Source");
  source.text("url", &r.Source.URL).text("sha256", &r.Source.Sha256).textList("patches", &r.Source.Patches);
  toml::RecordSchema build("recipe.Build");
  build.textList("commands", &r.Build.Commands).textList("env", &r.Build.Env);
  toml::RecordSchema package("recipe.Package");
  package.textList("commands", &r.Package.Commands);
  toml::RecordSchema schema("recipe.Recipe");
  schema.text("name", &r.Name)
      .text("version", &r.Version)
      .text("description", &r.Description)
      .section("source", std::move(source))
      .section("build", std::move(build))
      .section("package", std::move(package))
      .textList("dependencies", &r.Dependencies)
      .boolMap("options", &r.Options);
  return schema;
}

// An empty string counts as blank. The step is the byte length of the decoded character, so
// multi-byte spaces are consumed whole.
bool isBlank(std::string_view s) {
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    // Unicode white space, as the builder splits commands into words.
    if (!base::isUnicodeSpace(base::decodeRune(s.substr(i), &len))) return false;
  }
  return true;
}

// Name and version form one folder name under sources/, staging/ and
// packages/: a "/" or ".." there would put those folders outside the work
// directory, and a blank one leaves nothing to tell packages apart.
base::Status checkFolderPart(const char* field, const std::string& value) {
  const std::string head = std::string("invalid recipe ") + field + " " + base::quote(value) + ": ";
  if (isBlank(value)) return base::Error(head + "must not be blank");
  // The two dots are refused anywhere in the value, not only as a whole path part: "1.2" passes,
  // "1..2" does not.
  if (value.find('/') != std::string::npos || value.find("..") != std::string::npos)
    return base::Error(head + "must not contain \"/\" or \"..\"");
  return {};
}

// Reports the first problem found, in a fixed order. A missing key and an empty value look the
// same here, since decoding leaves absent fields empty. The checksum is only required to be
// present, and package commands, description and dependencies may be empty.
base::Status validate(const Recipe& r) {
  if (r.Name.empty()) return base::Error("recipe must have a name");
  if (auto st = checkFolderPart("name", r.Name); !st) return st;
  if (r.Version.empty()) return base::Error("recipe must have a version");
  if (auto st = checkFolderPart("version", r.Version); !st) return st;
  if (r.Source.URL.empty()) return base::Error("recipe must have a source URL");
  if (r.Source.Sha256.empty()) return base::Error("recipe must have a source SHA256 checksum");
  if (r.Build.Commands.empty()) return base::Error("recipe must have build commands");
  return {};
}

}  // namespace

std::string Recipe::GetPackageName() const { return Name + "-" + Version; }

std::string Recipe::GetPackageFileName() const { return GetPackageName() + ".pkg.tar.zst"; }

// With base /w, name foo and version 1.2 this gives /w/packages/foo-1.2; the source and staging
// folders differ only in the middle part.
std::string Recipe::GetPackageDir(const std::string& baseDir) const {
  return base::path::join({baseDir, "packages", GetPackageName()});
}

std::string Recipe::GetSourceDir(const std::string& baseDir) const {
  return base::path::join({baseDir, "sources", GetPackageName()});
}

std::string Recipe::GetStagingDir(const std::string& baseDir) const {
  return base::path::join({baseDir, "staging", GetPackageName()});
}

base::Result<Recipe> ParseRecipe(const std::string& path) {
  if (path.empty()) return base::Error("recipe path cannot be empty");
  const std::string cleaned = base::path::clean(path);
  auto fd = base::openRead(cleaned);
  if (!fd) return base::wrap("failed to open recipe file " + cleaned, fd.error());
  // The reader is given the raw descriptor, so fd has to stay in scope until parsing returns.
  base::FdReader reader(fd->get(), cleaned);
  return ParseRecipeFromReader(reader);
}

base::Result<Recipe> ParseRecipeFromReader(base::Reader& r) {
  std::string document;
  if (auto st = base::readAll(r, document); !st) return base::wrap("failed to parse recipe", st.error());
  Recipe recipe;
  // Decoding writes straight into recipe and may stop halfway; on failure the partly filled record
  // is dropped and only the error is returned.
  if (auto st = toml::decode(document, recipeSpec(recipe)); !st) {
    return base::wrap("failed to parse recipe", st.error());
  }
  if (auto st = validate(recipe); !st) return st.error();
  return recipe;
}

}  // namespace pkg::recipe

// Loading a recipe: paths, reading, decoding, validation and the names
// derived from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/recipe/recipe.h"
#include "support/files.h"
#include "support/streams.h"

namespace {

using pkg::recipe::ParseRecipe;
using pkg::recipe::ParseRecipeFromReader;
using pkg::recipe::Recipe;

// Seven bytes a read, so that the reader is drained in many small steps.
constexpr size_t kReadSize = 7;

// Fails on the first read, so the error path can be tested without a real broken file or pipe.
class FailingReader : public base::Reader {
 public:
  base::Result<size_t> read(char*, size_t) override { return base::Error("read pipe: input/output error"); }
};

// Fills every field that CompleteRecipeLoads checks. LoadingFromAPath writes the same text to
// disk, so both ways of loading see one document.
const std::string kComplete = R"(# hello
name = "hello"
version = "2.12"
description = "GNU Hello"
dependencies = ["glibc", "gettext"]

[options]
nls = true
static = false

[source]
url = "https://ftp.gnu.org/gnu/hello/hello-2.12.tar.gz"
sha256 = "cf04af86dc085268c5f4470fbae49b18afbc221b78096aab842d934a76bad0ab"
patches = ["fix-build.patch"]

[build]
commands = ["./configure --prefix=/usr", "make -j${jobs}"]
env = ["CFLAGS=-O2"]

[package]
commands = ["make DESTDIR=${pkgdir} install"]
)";

// Takes the reader route, so error messages carry no file path. The tests that need a reader of
// their own, to inspect its position or make it fail, call ParseRecipeFromReader directly.
base::Result<Recipe> fromText(const std::string& text) {
  testsupport::MemReader r(text, kReadSize);
  return ParseRecipeFromReader(r);
}

TEST(Recipe, CompleteRecipeLoads) {
  testsupport::MemReader reader(kComplete, kReadSize);
  auto r = ParseRecipeFromReader(reader);
  ASSERT_TRUE(r) << r.error().message();
  // The position must reach the end of the text, which proves that loading goes on past the first
  // seven-byte read.
  EXPECT_EQ(reader.pos(), kComplete.size());
  EXPECT_EQ(r->Name, "hello");
  EXPECT_EQ(r->Version, "2.12");
  EXPECT_EQ(r->Description, "GNU Hello");
  EXPECT_EQ(r->Dependencies, (std::vector<std::string>{"glibc", "gettext"}));
  EXPECT_EQ(r->Options, (std::map<std::string, bool>{{"nls", true}, {"static", false}}));
  EXPECT_EQ(r->Source.URL, "https://ftp.gnu.org/gnu/hello/hello-2.12.tar.gz");
  EXPECT_EQ(r->Source.Sha256, "cf04af86dc085268c5f4470fbae49b18afbc221b78096aab842d934a76bad0ab");
  EXPECT_EQ(r->Source.Patches, std::vector<std::string>{"fix-build.patch"});
  // The ${jobs} and ${pkgdir} placeholders come back as written: loading does not expand them.
  EXPECT_EQ(r->Build.Commands, (std::vector<std::string>{"./configure --prefix=/usr", "make -j${jobs}"}));
  EXPECT_EQ(r->Build.Env, std::vector<std::string>{"CFLAGS=-O2"});
  EXPECT_EQ(r->Package.Commands, std::vector<std::string>{"make DESTDIR=${pkgdir} install"});
}

// Uses other TOML spellings than kComplete does: literal strings, an inline table and a dotted key
// must lead to the same fields.
const std::string kMinimal = "name = 'n'\nversion = 'v'\nsource = { url = 'u', sha256 = 's' }\nbuild.commands = ['']\n";

TEST(Recipe, MinimalRecipeLoadsWithEmptyOptionalFields) {
  // A command list whose only element is empty passes; blanks are not empty.
  auto r = fromText(kMinimal);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Build.Commands, std::vector<std::string>{""});
  EXPECT_TRUE(r->Package.Commands.empty());
  EXPECT_TRUE(r->Source.Patches.empty());
  EXPECT_TRUE(r->Options.empty());
  EXPECT_TRUE(r->Description.empty());
  // A single space is enough for the URL, the checksum and a command, since these are tested for
  // emptiness alone. Name and version are held to a stricter rule, covered by the next test.
  auto blanks = fromText("name = 'n'\nversion = 'v'\n[source]\nurl = ' '\nsha256 = ' '\n[build]\ncommands = [' ']\n");
  EXPECT_TRUE(blanks) << blanks.error().message();
}

// Name and version become one folder name in the work tree; nothing may let
// it climb out or vanish.
TEST(Recipe, NameAndVersionMustStayOneFolderName) {
  // Supplies all that validation asks for after the version, so that the result of each case
  // depends on its name and version. The leading newline ends the version line.
  const std::string rest = "\n[source]\nurl = 'u'\nsha256 = 's'\n[build]\ncommands = ['make']\n";
  struct Case {
    std::string name, version, message;  // TOML basic-string bodies; "" message: loads
  };
  // The two dots are refused anywhere in the value, not just as a whole path step: "x..y" fails as
  // ".." does.
  const std::string slash = "must not contain \"/\" or \"..\"";
  // Messages quote the decoded value with its escapes put back: the body \t\n becomes a tab and a
  // newline, then is printed as \t\n again. Blank includes Unicode spaces such as U+3000 and
  // U+00A0. An empty version gets the missing-field message instead of the blank one.
  const std::vector<Case> cases = {
      {"../../escaped", "1.0", "invalid recipe name \"../../escaped\": " + slash},
      {"a/b", "1.0", "invalid recipe name \"a/b\": " + slash},
      {"/abs", "1.0", "invalid recipe name \"/abs\": " + slash},
      {"..", "1.0", "invalid recipe name \"..\": " + slash},
      {"x..y", "1.0", "invalid recipe name \"x..y\": " + slash},
      {"hello", "../..", "invalid recipe version \"../..\": " + slash},
      {"hello", "2.12/", "invalid recipe version \"2.12/\": " + slash},
      {" ", "1.0", "invalid recipe name \" \": must not be blank"},
      {"\\t\\n", "1.0", "invalid recipe name \"\\t\\n\": must not be blank"},
      {"hello", "\\u3000\\u00a0 ", "invalid recipe version \"\\u3000\\u00a0 \": must not be blank"},
      // The name is checked before the version is looked at.
      {"a/b", "", "invalid recipe name \"a/b\": " + slash},
      {"hello", "", "recipe must have a version"},
      // Inner blanks, single dots and other punctuation are fine.
      {" hello world ", "1.0.2-rc.1+b", ""},
      {".hidden", "1.", ""},
      {"\\u200bzwsp", "\\\\", ""},
  };
  for (const auto& c : cases) {
    // The bodies go between double quotes unchanged, so it is the TOML decoder that resolves their
    // escapes.
    const std::string doc = "name = \"" + c.name + "\"\nversion = \"" + c.version + "\"" + rest;
    auto r = fromText(doc);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text when the check fails, so error() is not called on a
      // recipe that loaded.
      EXPECT_TRUE(r) << doc << r.error().message();
    } else {
      // Must be ASSERT: the next line reads the error, which exists only if loading failed.
      ASSERT_FALSE(r) << doc;
      EXPECT_EQ(r.error().message(), c.message) << doc;
    }
  }
}

TEST(Recipe, ValidationStopsAtTheFirstMissingField) {
  // The order of checks is name, version, source URL, checksum, build commands. Each document
  // satisfies the checks before the one it names, and may break later ones: the third lacks a
  // source as well but reports the name. An empty string counts as missing, and so does an empty
  // command list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "recipe must have a name"},
      {"# only a comment\n\n   \n", "recipe must have a name"},
      {"version = 'v'\n[build]\ncommands = ['make']", "recipe must have a name"},
      {"name = ''\nversion = 'v'", "recipe must have a name"},
      {"name = 'n'", "recipe must have a version"},
      {"name = 'n'\nversion = 'v'\nsource.sha256 = 's'", "recipe must have a source URL"},
      {"name = 'n'\nversion = 'v'\nsource.url = 'u'", "recipe must have a source SHA256 checksum"},
      {"name = 'n'\nversion = 'v'\nsource.url = 'u'\nsource.sha256 = 's'", "recipe must have build commands"},
      {"name = 'n'\nversion = 'v'\nsource.url = 'u'\nsource.sha256 = 's'\nbuild.commands = []",
       "recipe must have build commands"},
  };
  for (const auto& [doc, message] : cases) {
    auto r = fromText(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().message(), message) << doc;
  }
}

TEST(Recipe, DecodingErrorsAreWrapped) {
  // The last key is given with its table, as in "options.nls", and the line is that of the
  // offending value. One wrong element fails the whole list, as the integer in commands shows. A
  // repeated key is an error even when both values are equal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name = 'n'\nversion = 1.2\n",
       "failed to parse recipe: toml: line 2 (last key \"version\"): incompatible types: TOML value has type "
       "float; destination has type string"},
      {"source = 'x'\n",
       "failed to parse recipe: toml: line 1 (last key \"source\"): type mismatch for recipe.Source: expected "
       "table but found string"},
      {"[build]\ncommands = ['make', 2]\n",
       "failed to parse recipe: toml: line 2 (last key \"build.commands\"): incompatible types: TOML value has "
       "type integer; destination has type string"},
      {"options = 'all'\n",
       "failed to parse recipe: toml: line 1 (last key \"options\"): incompatible types: TOML value has type "
       "string; destination has type map"},
      {"[options]\nnls = 'yes'\n",
       "failed to parse recipe: toml: line 2 (last key \"options.nls\"): incompatible types: TOML value has "
       "type string; destination has type boolean"},
      {"[package]\ncommands = 'make install'\n",
       "failed to parse recipe: toml: line 2 (last key \"package.commands\"): incompatible types: TOML value "
       "has type string; destination has type slice"},
      {"name = 'n'\nname = 'm'\n",
       "failed to parse recipe: toml: line 2 (last key \"name\"): Key 'name' has already been defined."},
      {"build.commands = ['a']\nbuild.commands = ['a']\n",
       "failed to parse recipe: toml: line 2 (last key \"build.commands\"): Key 'build.commands' has already "
       "been defined."},
  };
  for (const auto& [doc, message] : cases) {
    auto r = fromText(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().message(), message) << doc;
  }
}

TEST(Recipe, KeysInAnyCaseAndUnknownKeys) {
  // Case is ignored for table names as well as for keys. The unknown keys, one at the top level
  // and one inside a known table, and the unknown table are passed over without an error.
  auto r = fromText(
      "Name = 'a'\nVERSION = 'v'\nmaintainer = 'me'\n[SOURCE]\nURL = 'u'\nSha256 = 's'\nmirror = 'm'\n"
      "[Build]\nCommands = ['make']\n[extra.stuff]\nx = 1\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Version, "v");
  EXPECT_EQ(r->Source.URL, "u");
  EXPECT_EQ(r->Source.Sha256, "s");
  EXPECT_EQ(r->Build.Commands, std::vector<std::string>{"make"});
}

TEST(Recipe, ReadErrorsAreWrapped) {
  FailingReader reader;
  auto r = ParseRecipeFromReader(reader);
  ASSERT_FALSE(r);
  // The reader's text is kept word for word behind the same prefix that decoding errors get, so
  // the prefix alone does not tell the two apart.
  EXPECT_EQ(r.error().message(), "failed to parse recipe: read pipe: input/output error");
}

TEST(Recipe, LoadingFromAPath) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.sub("hello.toml"), kComplete);
  // The path is cleaned before use: the doubled slash and the "." step drop out.
  auto r = ParseRecipe(dir.path() + "//./hello.toml");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "hello");

  // An empty path is refused with its own message rather than an error from opening a file.
  auto empty = ParseRecipe("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "recipe path cannot be empty");

  auto missing = ParseRecipe(dir.path() + "//./missing.toml");
  ASSERT_FALSE(missing);
  // The cleaned path appears twice in the message, once from the loader and once from the failed
  // open.
  const std::string cleaned = dir.path() + "/missing.toml";
  EXPECT_EQ(missing.error().message(),
            "failed to open recipe file " + cleaned + ": open " + cleaned + ": no such file or directory");

  // Cleaning works on the text alone: "such/.." cancels out though no such folder exists, leaving
  // no/recipe.toml. The path is relative, so the test counts on the working directory having no
  // such file.
  auto relative = ParseRecipe("./no/such/../recipe.toml");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "failed to open recipe file no/recipe.toml: open no/recipe.toml: no such file or directory");

  // Opening a directory for reading succeeds and the read then fails, so the message has the parse
  // prefix and not the one for opening.
  auto directory = ParseRecipe(dir.path() + "/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "failed to parse recipe: read " + dir.path() + ": is a directory");

  // Validation errors pass through without a prefix, unlike reading and decoding errors.
  testsupport::writeFile(dir.sub("bad.toml"), "name = 'n'\nversion = 'v'\n");
  auto invalid = ParseRecipe(dir.sub("bad.toml"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "recipe must have a source URL");
}

TEST(Recipe, DerivedNamesAndDirectories) {
  // Filled by hand, so no validation takes place and the methods can be tried on values that
  // loading refuses.
  Recipe r;
  r.Name = "hello";
  r.Version = "2.12";
  EXPECT_EQ(r.GetPackageName(), "hello-2.12");
  EXPECT_EQ(r.GetPackageFileName(), "hello-2.12.pkg.tar.zst");
  EXPECT_EQ(r.GetSourceDir("/tmp/pkg-work/"), "/tmp/pkg-work/sources/hello-2.12");
  EXPECT_EQ(r.GetStagingDir("/tmp/pkg-work"), "/tmp/pkg-work/staging/hello-2.12");
  // The work directory is cleaned along with the rest: "work//x/.." shrinks to "work".
  EXPECT_EQ(r.GetPackageDir("work//x/.."), "work/packages/hello-2.12");
  // An empty work directory gives a relative path, not one starting at the root.
  EXPECT_EQ(r.GetPackageDir(""), "packages/hello-2.12");
  // Name and version are used as stored, nothing trimmed or escaped.
  r.Name = " a b";
  // The ".." matters once the directory is built: /w/sources/ a b-1/../2 is cleaned, " a b-1"
  // cancels against "..", and /w/sources/2 remains. The two name methods do no cleaning and keep
  // the text whole.
  r.Version = "1/../2";
  EXPECT_EQ(r.GetPackageName(), " a b-1/../2");
  EXPECT_EQ(r.GetPackageFileName(), " a b-1/../2.pkg.tar.zst");
  EXPECT_EQ(r.GetSourceDir("/w"), "/w/sources/2");
}

}  // namespace

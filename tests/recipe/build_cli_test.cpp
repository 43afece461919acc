// `pkg build` on recipes that fail to load: the error report on standard
// error, the message again on standard output, status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command puts its own "failed to parse recipe: " before the loader's message. Reading and
// decoding errors already carry that prefix, so they show it twice, while validation and open
// errors show it once.
TEST(RecipeBuildCommand, LoadFailuresAreReportedTwice) {
  testsupport::TempDir dir;
  // Without quotes 2.12 is a TOML float, which is not converted to the string field.
  testsupport::writeFile(dir.sub("version.toml"), "name = \"hello\"\nversion = 2.12\n");
  testsupport::writeFile(dir.sub("syntax.toml"), "name = \"hello\"\n[source\nurl = 1\n");
  // The upper-case URL key is accepted, so validation gets past the address and stops at the
  // checksum.
  testsupport::writeFile(dir.sub("invalid.toml"), "name = \"hello\"\nversion = \"1\"\n[source]\nURL = \"u\"\n");
  // Complete but for a name and a version that would put the work folders
  // beside the work directory (work/sources/../../escaped-1.0).
  const std::string rest = "[source]\nurl = \"http://127.0.0.1:9/x.tar.gz\"\nsha256 = \"00\"\n[build]\ncommands = [\"true\"]\n";
  testsupport::writeFile(dir.sub("escape.toml"), "name = \"../../escaped\"\nversion = \"1.0\"\n" + rest);
  // The doubled backslash leaves a TOML escape in the file; the decoded version is a space and a
  // tab, and the message escapes the tab again.
  testsupport::writeFile(dir.sub("blank.toml"), "name = \"hello\"\nversion = \" \\t\"\n" + rest);
  // The cleaned form of the path that its case passes with "//./" in the middle.
  const std::string missing = dir.path() + "/missing.toml";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "failed to parse recipe: recipe path cannot be empty"},
      {dir.path() + "//./missing.toml",
       "failed to parse recipe: failed to open recipe file " + missing + ": open " + missing +
           ": no such file or directory"},
      {dir.path(), "failed to parse recipe: failed to parse recipe: read " + dir.path() + ": is a directory"},
      {dir.sub("version.toml"),
       "failed to parse recipe: failed to parse recipe: toml: line 2 (last key \"version\"): incompatible types: "
       "TOML value has type float; destination has type string"},
      {dir.sub("syntax.toml"),
       "failed to parse recipe: failed to parse recipe: toml: line 2: expected '.' or ']' to end table name, but "
       "got '\\n' instead"},
      {dir.sub("invalid.toml"), "failed to parse recipe: recipe must have a source SHA256 checksum"},
      {dir.sub("escape.toml"),
       "failed to parse recipe: invalid recipe name \"../../escaped\": must not contain \"/\" or \"..\""},
      {dir.sub("blank.toml"), "failed to parse recipe: invalid recipe version \" \\t\": must not be blank"},
  };
  // Every run shares one work directory, so the checks after the loop cover all the cases at once.
  for (const auto& [arg, message] : cases) {
    testsupport::RunOptions opts;
    opts.setEnv = {{"TMPDIR", dir.path()}};
    const auto r = testsupport::runPkg({"build", arg, "--work-dir", dir.sub("work")}, opts);
    EXPECT_EQ(r.status, 1) << arg;
    // Standard output must hold the message and nothing more, while standard error is checked by
    // its start and its usage text.
    EXPECT_EQ(r.out, message + "\n") << arg;
    EXPECT_THAT(r.err, StartsWith("Error: " + message + "\n")) << arg;
    EXPECT_THAT(r.err, HasSubstr("Usage:\n  pkg build <recipe> [flags]\n")) << arg;
  }
  // Nothing is created for a recipe that does not load.
  EXPECT_FALSE(testsupport::exists(dir.sub("work")));
  // From work/sources, the two ".." steps lead back to the test directory, so this is where the
  // folder of escape.toml would have landed.
  EXPECT_FALSE(testsupport::exists(dir.sub("escaped-1.0")));
}

}  // namespace

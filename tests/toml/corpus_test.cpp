// The TOML v1.0.0 conformance corpus: every valid document parses to its
// expected values, every invalid one is refused in the parse phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "pkg/toml/parse.h"
#include "support/files.h"
#include "toml/tagged_json.h"

namespace {

namespace fs = std::filesystem;

std::string corpusDir() { return testsupport::testdataDir() + "/toml-test"; }

// A file that cannot be opened reads as an empty string, with no error raised.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no specified order; sorting makes failures appear in the same order on
// each run.
std::vector<fs::path> tomlFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".toml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A mismatch is recorded without ending the test, so one run reports every disagreeing document.
TEST(TomlCorpus, ValidDocumentsGiveTheExpectedValues) {
  const fs::path dir = corpusDir() + "/valid";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no conformance corpus at " << dir;
  size_t total = 0, agreed = 0;
  for (const fs::path& file : tomlFiles(dir)) {
    ++total;
    const std::string rel = fs::relative(file, dir).string();
    auto parsed = pkg::toml::parse(slurp(file));
    if (!parsed) {
      ADD_FAILURE() << rel << ": refused: " << parsed.error().message();
      continue;
    }
    fs::path jsonPath = file;
    // The expected values sit beside the document: a/b.toml is checked against a/b.json.
    jsonPath.replace_extension(".json");
    tomltest::Json expected;
    std::string why;
    if (!tomltest::parseJson(slurp(jsonPath), expected, why)) {
      ADD_FAILURE() << rel << ": expected JSON unreadable: " << why;
      continue;
    }
    if (!tomltest::sameAsTagged(*parsed, expected, why)) {
      ADD_FAILURE() << rel << ": " << why;
      continue;
    }
    ++agreed;
  }
  std::cout << "valid documents agreeing: " << agreed << "/" << total << "\n";
  // An existing but empty folder would otherwise pass without checking anything.
  EXPECT_GT(total, 0u);
}

TEST(TomlCorpus, InvalidDocumentsAreRefused) {
  const fs::path dir = corpusDir() + "/invalid";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no conformance corpus at " << dir;
  // Documents that only the two permitted leniencies would accept.
  std::set<std::string> lenient;
  // One path per line, matched exactly against rel below, so each needs the form
  // invalid/dir/name.toml. Without the list the set is empty and no acceptance is excused.
  std::istringstream list(slurp(corpusDir() + "/LENIENT"));
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) lenient.insert(line);
  size_t total = 0, refused = 0;
  for (const fs::path& file : tomlFiles(dir)) {
    ++total;
    const std::string rel = "invalid/" + fs::relative(file, dir).string();
    auto parsed = pkg::toml::parse(slurp(file));
    if (!parsed) {
      ++refused;
      // rfind with position 0 can only match at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(parsed.error().message().rfind("toml: ", 0), 0u) << rel << ": " << parsed.error().message();
    } else if (!lenient.count(rel)) {
      ADD_FAILURE() << rel << ": accepted";
    }
  }
  std::cout << "invalid documents refused: " << refused << "/" << total << "\n";
  EXPECT_GT(total, 0u);
}

}  // namespace

// The matching phase: keys to fields (exact, then ignoring case), unknown
// keys, and the refused values with their key paths and lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/toml/decode.h"
#include "pkg/toml/fold.h"

namespace {

using pkg::toml::decode;
using pkg::toml::RecordSchema;

// A recipe-shaped record: every field kind, and a section.
struct Record {
  // The document's `sha256` key lands in `sha`: keys are spelled in schema(), so members may be
  // renamed without touching the documents.
  std::string name, version, url, sha;
  std::vector<std::string> patches, commands;
  std::map<std::string, bool> options;

  // Hands out the addresses of this object's fields for decode to write through, so the Record
  // must stay alive and in place until decode has returned. That is also why the method isn't
  // const.
  RecordSchema schema() {
    RecordSchema source("test.Source");
    source.text("url", &url).text("sha256", &sha).textList("patches", &patches);
    RecordSchema build("test.Build");
    build.textList("commands", &commands);
    RecordSchema s("test.Record");
    s.text("name", &name)
        .text("version", &version)
        .section("source", std::move(source))
        .section("build", std::move(build))
        .boolMap("options", &options);
    return s;
  }
  // Compares member by member, which lets a test check whole records and notice a value that
  // landed in the wrong field.
  bool operator==(const Record&) const = default;
};

// Decodes a document that must be accepted. The check is an EXPECT because gtest's ASSERT macros
// can't be used in a function that returns a value; after a failure the caller still gets the
// record as decode left it. The streamed text, with its call to error(), is evaluated only when
// the check fails.
Record decoded(const std::string& doc) {
  Record r;
  auto st = decode(doc, r.schema());
  EXPECT_TRUE(st) << doc << "\n" << st.error().message();
  return r;
}

TEST(TomlDecode, ValuesLandInTheirFields) {
  const Record r = decoded(R"(name = "hello"
version = '2.12'
options = { static = true, docs = false }
[source]
url = """
https://example.org/hello.tar.gz"""
patches = ["a.patch", 'b.patch']
[build]
commands = []
)");
  EXPECT_EQ(r.name, "hello");
  EXPECT_EQ(r.version, "2.12");
  // TOML drops a newline that directly follows the opening `"""`, so the value starts at `https`
  // and not with a line break.
  EXPECT_EQ(r.url, "https://example.org/hello.tar.gz");
  EXPECT_EQ(r.patches, (std::vector<std::string>{"a.patch", "b.patch"}));
  // An absent `commands` key would leave the vector empty too, so this shows only that `[]` is
  // accepted and adds no elements.
  EXPECT_TRUE(r.commands.empty());
  // std::map orders its keys, so the document's order, `static` before `docs`, plays no part in
  // the comparison.
  EXPECT_EQ(r.options, (std::map<std::string, bool>{{"docs", false}, {"static", true}}));
}

TEST(TomlDecode, SectionFormsGiveTheSameRecord) {
  const Record header = decoded("[source]\nurl = \"u\"\nsha256 = \"s\"\n[build]\ncommands = [\"make\"]\n");
  const Record inlined = decoded("source = { url = \"u\", sha256 = \"s\" }\nbuild = { commands = [\"make\"] }\n");
  const Record dotted = decoded("source.url = \"u\"\nsource.sha256 = \"s\"\nbuild.commands = [\"make\"]\n");
  // Concrete values are checked before the records are compared with each other, since three
  // records left empty would also be equal.
  EXPECT_EQ(header.url, "u");
  EXPECT_EQ(header.commands, std::vector<std::string>{"make"});
  EXPECT_EQ(header, inlined);
  EXPECT_EQ(header, dotted);
}

TEST(TomlDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  EXPECT_EQ(decoded("Name = \"a\"").name, "a");
  EXPECT_EQ(decoded("NAME = \"a\"").name, "a");
  EXPECT_EQ(decoded("[SOURCE]\nURL = \"u\"").url, "u");
  EXPECT_EQ(decoded("Source.Sha256 = \"s\"").sha, "s");
  // Simple case folding beyond ASCII: KELVIN SIGN folds to k, LONG S to s.
  EXPECT_EQ(decoded("[source]\n\"\u017Fha256\" = \"s\"").sha, "s");
  // U+039C is the Greek capital mu. It looks like M but folds to the Greek small mu, so the key
  // matches no field, is ignored as unknown, and `name` stays empty.
  EXPECT_EQ(decoded("\"na\u039Ce\" = \"x\"").name, "");
  // Options keys are free: letter case is kept.
  EXPECT_EQ(decoded("[options]\nDocs = true").options, (std::map<std::string, bool>{{"Docs", true}}));

  // The exact key wins over an earlier field that matches ignoring case.
  std::string lower, upper;
  // The order of the two fields matters: `key` is declared first, so it is the one a search
  // ignoring case reaches first.
  RecordSchema schema("test.Pair");
  schema.text("key", &lower).text("KEY", &upper);
  ASSERT_TRUE(decode("KEY = \"u\"", schema));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "u");
  // `Key` equals neither field name exactly, so the first declared field that matches ignoring
  // case takes the value.
  ASSERT_TRUE(decode("Key = \"first\"", schema));
  EXPECT_EQ(lower, "first");
}

TEST(TomlDecode, SimpleCaseFolding) {
  using pkg::toml::equalFold;
  using pkg::toml::simpleFold;
  EXPECT_EQ(simpleFold('A'), U'a');
  EXPECT_EQ(simpleFold('a'), U'a');
  EXPECT_EQ(simpleFold(0x212A), U'k');   // KELVIN SIGN
  EXPECT_EQ(simpleFold(0x017F), U's');   // LATIN SMALL LETTER LONG S
  EXPECT_EQ(simpleFold(0x03A3), 0x03C3u);  // GREEK CAPITAL SIGMA
  EXPECT_EQ(simpleFold(0x03C2), 0x03C3u);  // final sigma
  // Simple folding maps one code point to one code point, so the result is the small sharp s and
  // not the two letters `ss`.
  EXPECT_EQ(simpleFold(0x1E9E), 0x00DFu);  // CAPITAL SHARP S
  EXPECT_EQ(simpleFold(0x0130), 0x0130u);  // dotted capital I has no simple folding
  EXPECT_EQ(simpleFold(0x0131), 0x0131u);  // nor does dotless i
  EXPECT_EQ(simpleFold(0x0100), 0x0101u);  // alternating pairs
  EXPECT_EQ(simpleFold(0x0101), 0x0101u);
  EXPECT_EQ(simpleFold(0x10400), 0x10428u);  // Deseret, outside the BMP
  EXPECT_EQ(simpleFold(0x13F8), 0x13F0u);    // Cherokee folds to upper case
  // The capital sigma and the final sigma match because both fold to U+03C3.
  EXPECT_TRUE(equalFold("\u0395\u039B\u039B\u0391\u03A3", "\u03B5\u03BB\u03BB\u03B1\u03C2"));
  // KELVIN SIGN takes three bytes in UTF-8 and `K` one, so strings of different byte length can
  // still be equal under folding.
  EXPECT_TRUE(equalFold("\u212Aey", "KEY"));
  EXPECT_FALSE(equalFold("\u0131d", "id"));
  // A name that is only a prefix of the other is no match.
  EXPECT_FALSE(equalFold("name", "names"));
}

TEST(TomlDecode, UnknownKeysAreIgnoredAtEveryLevel) {
  // Unknown names appear as scalars, nested inline tables, arrays of tables and headers, and also
  // inside the known `source` section, where `url` must still be stored.
  const Record r = decoded(R"(name = "n"
extra = 1979-05-27
other = { deep = [1, 2, { x = 1 }] }
[[things]]
a = 1
[unknown.table]
z = true
[source]
url = "u"
mirror = 3
)");
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.url, "u");
}

// A document and the complete message expected for it.
struct Refusal {
  std::string doc;
  std::string message;
};

TEST(TomlDecode, RefusedValuesNameTheirKeyLineAndDestination) {
  const std::vector<Refusal> cases = {
      {"version = 1.2", R"(toml: line 1 (last key "version"): incompatible types: TOML value has type float; destination has type string)"},
      {"\n\nname = 3", R"(toml: line 3 (last key "name"): incompatible types: TOML value has type integer; destination has type string)"},
      {"name = true", R"(toml: line 1 (last key "name"): incompatible types: TOML value has type boolean; destination has type string)"},
      {"name = 1979-05-27T00:00:00Z", R"(toml: line 1 (last key "name"): incompatible types: TOML value has type datetime; destination has type string)"},
      {"name = 07:00:00", R"(toml: line 1 (last key "name"): incompatible types: TOML value has type datetime; destination has type string)"},
      {"name = [\"a\"]", R"(toml: line 1 (last key "name"): incompatible types: TOML value has type array; destination has type string)"},
      {"name = {}", R"(toml: line 1 (last key "name"): incompatible types: TOML value has type table; destination has type string)"},
      {"[[name]]", R"(toml: line 1 (last key "name"): incompatible types: TOML value has type array of tables; destination has type string)"},
      {"a = 1\n[name]", R"(toml: line 2 (last key "name"): incompatible types: TOML value has type table; destination has type string)"},
      // A table made only implicitly has no line of its own.
      {"[name.x]", R"(toml: (last key "name"): incompatible types: TOML value has type table; destination has type string)"},
      {"name.x = 1", R"(toml: (last key "name"): incompatible types: TOML value has type table; destination has type string)"},
      {"[source]\nurl = \"\"\"\n\n\"\"\"\nsha256 = 5", R"(toml: line 5 (last key "source.sha256"): incompatible types: TOML value has type integer; destination has type string)"},
      {"[source]\npatches = \"p\"", R"(toml: line 2 (last key "source.patches"): incompatible types: TOML value has type string; destination has type slice)"},
      {"[build]\ncommands = [\n\"make\",\n1,\n]", R"(toml: line 2 (last key "build.commands"): incompatible types: TOML value has type integer; destination has type string)"},
      {"build.commands = [[\"make\"]]", R"(toml: line 1 (last key "build.commands"): incompatible types: TOML value has type array; destination has type string)"},
      {"[[build.commands]]", R"(toml: line 1 (last key "build.commands"): incompatible types: TOML value has type table; destination has type string)"},
      {"options = \"all\"", R"(toml: line 1 (last key "options"): incompatible types: TOML value has type string; destination has type map)"},
      {"options = [true]", R"(toml: line 1 (last key "options"): incompatible types: TOML value has type array; destination has type map)"},
      {"[options]\ndocs = true\nstatic = \"yes\"", R"(toml: line 3 (last key "options.static"): incompatible types: TOML value has type string; destination has type boolean)"},
      {"[options]\n\"with space\" = 0", R"(toml: line 2 (last key "options.\"with space\""): incompatible types: TOML value has type integer; destination has type boolean)"},
      {"options.a.b = true", R"(toml: (last key "options.a"): incompatible types: TOML value has type table; destination has type boolean)"},
      {"source = \"https://x\"", R"(toml: line 1 (last key "source"): type mismatch for test.Source: expected table but found string)"},
      {"build = [\"make\"]", R"(toml: line 1 (last key "build"): type mismatch for test.Build: expected table but found array)"},
      {"[[source]]\nurl = \"u\"", R"(toml: line 1 (last key "source"): type mismatch for test.Source: expected table but found array of tables)"},
      {"SOURCE = 1", R"(toml: line 1 (last key "SOURCE"): type mismatch for test.Source: expected table but found integer)"},
      // The parse phase runs first: a later syntax error wins over a refused value.
      {"version = 1.2\nname = \"x\"\n[broken", R"(toml: line 3: unexpected EOF)"},
  };
  for (const Refusal& c : cases) {
    // Each case gets its own record, so fields filled before a refusal can't leak into the next
    // case.
    Record r;
    auto st = decode(c.doc, r.schema());
    if (st) {
      // A non-fatal failure lets the remaining cases run. The branch also keeps error() from being
      // called on a success.
      ADD_FAILURE() << "accepted: " << c.doc;
    } else {
      EXPECT_EQ(st.error().message(), c.message) << "document: " << c.doc;
    }
  }
}

}  // namespace

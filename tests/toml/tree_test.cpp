// The tree the parse phase builds: values, their types and recorded lines,
// which later definitions may reach a table, and the nesting limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pkg/toml/parse.h"

namespace {

using pkg::toml::Origin;
using pkg::toml::parse;
using pkg::toml::Table;
using pkg::toml::Type;
using pkg::toml::Value;

// Feeds TOML text to parse and checks both outcomes: the tree it returns and the wording of the
// error when it refuses. Tests assert that a result holds a value before dereferencing it, then
// walk the tree with at(), which turns a missing key into a failed test. Small documents cover
// value types, recorded lines and the reopening of tables. Generated ones, some hundreds of
// thousands of levels deep, check that depth ends in a tree or an error and not in a crash.
const Value& at(const Table& t, const std::string& key) {
  const Value* v = t.find(key);
  // GoogleTest reports the exception as a failure of the running test, while dereferencing null
  // could end the whole program.
  if (!v) throw std::runtime_error("no key " + key);
  return *v;
}

TEST(TomlTree, EveryValueTypeWithItsLine) {
  const std::string doc = R"(s = "a\tb\u00e9\U0001F600"
lit = 'C:\dir'
ml = """
x\
   y
"""
mll = '''
q
'''
ints = [+1_000, 0xDEAD_beef, 0o755, 0b101, -9223372036854775808]
floats = [6.626e-34, -0.0, 1e1_0, inf, -nan]
bools = [true, false]
odt = 1979-05-27T07:32:00.999999-07:00
ldt = 1979-05-27 07:32:00
ld = 1979-05-27
lt = 00:32:00.5
arr = [
  1,
  'two', # comment
  [3],
]
inl = { a.b = 1, c = {} }
[tab.sub]
[[aot]]
[[aot]]
x = 1
)";
  auto r = parse(doc);
  ASSERT_TRUE(r) << r.error().message();
  const Table& t = *r;
  EXPECT_EQ(at(t, "s").text, "a\tb\u00e9\U0001F600");
  EXPECT_EQ(at(t, "s").line, 1);
  EXPECT_EQ(at(t, "lit").text, "C:\\dir");
  // A multi-line string is recorded on the line that closes it.
  EXPECT_EQ(at(t, "ml").text, "xy\n");
  EXPECT_EQ(at(t, "ml").line, 6);
  EXPECT_EQ(at(t, "mll").text, "q\n");
  EXPECT_EQ(at(t, "mll").line, 9);
  const auto& ints = at(t, "ints").array;
  ASSERT_EQ(ints.size(), 5u);
  EXPECT_EQ(ints[0].integer, 1000);
  EXPECT_EQ(ints[1].integer, 0xDEADBEEF);
  EXPECT_EQ(ints[2].integer, 0755);
  EXPECT_EQ(ints[3].integer, 5);
  // The magnitude 9223372036854775808 does not fit in int64_t, so the sign has to be considered
  // before the range check.
  EXPECT_EQ(ints[4].integer, INT64_MIN);
  const auto& floats = at(t, "floats").array;
  ASSERT_EQ(floats.size(), 5u);
  EXPECT_DOUBLE_EQ(floats[0].number, 6.626e-34);
  // -0.0 compares equal to 0, so only signbit shows that the sign survived.
  EXPECT_TRUE(floats[1].number == 0 && std::signbit(floats[1].number));
  EXPECT_EQ(floats[2].number, 1e10);
  EXPECT_TRUE(std::isinf(floats[3].number));
  EXPECT_TRUE(std::isnan(floats[4].number));
  EXPECT_TRUE(at(t, "bools").array[0].boolean);
  EXPECT_FALSE(at(t, "bools").array[1].boolean);
  const Value& odt = at(t, "odt");
  EXPECT_EQ(odt.type, Type::OffsetDateTime);
  // The six digits .999999 are scaled to nanoseconds: 999999 * 1000.
  EXPECT_EQ(odt.datetime.nanosecond, 999999000);
  EXPECT_EQ(odt.datetime.offsetMinutes, -7 * 60);
  EXPECT_EQ(at(t, "ldt").type, Type::LocalDateTime);
  EXPECT_EQ(at(t, "ldt").datetime.hour, 7);
  EXPECT_EQ(at(t, "ld").type, Type::LocalDate);
  EXPECT_EQ(at(t, "ld").datetime.day, 27);
  EXPECT_EQ(at(t, "lt").type, Type::LocalTime);
  EXPECT_EQ(at(t, "lt").datetime.nanosecond, 500000000);
  const Value& arr = at(t, "arr");
  // Unlike a multi-line string, an array keeps the line it opens on: 17, not the 21 of its closing
  // bracket.
  EXPECT_EQ(arr.line, 17);
  ASSERT_EQ(arr.array.size(), 3u);
  EXPECT_EQ(arr.array[1].text, "two");
  EXPECT_EQ(arr.array[2].array[0].integer, 3);
  const Value& inl = at(t, "inl");
  EXPECT_EQ(inl.line, 22);
  EXPECT_EQ(at(*at(*inl.table, "a").table, "b").integer, 1);
  // The dotted key a.b creates a inside the inline table, so a has no line of its own.
  EXPECT_EQ(at(*inl.table, "a").line, 0);
  // tab exists only as the parent of [tab.sub]: no line of its own.
  EXPECT_EQ(at(t, "tab").line, 0);
  EXPECT_EQ(at(t, "tab").table->origin, Origin::Implicit);
  EXPECT_EQ(at(*at(t, "tab").table, "sub").line, 23);
  const Value& aot = at(t, "aot");
  EXPECT_TRUE(aot.tableArray);
  ASSERT_EQ(aot.array.size(), 2u);
  EXPECT_EQ(aot.array[1].line, 25);
  EXPECT_EQ(at(*aot.array[1].table, "x").integer, 1);
}

TEST(TomlTree, KeysKeepTheirOrderAndFindsScaleToLargeTables) {
  std::string doc;
  // Keys count down while values count up: k49 = 0 comes first and k0 = 49 last, so sorted entries
  // would fail the order check.
  for (int i = 0; i < 50; ++i) doc += "k" + std::to_string(49 - i) + " = " + std::to_string(i) + "\n";
  auto r = parse(doc);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->entries().size(), 50u);
  EXPECT_EQ(r->entries()[0].first, "k49");
  EXPECT_EQ(at(*r, "k0").integer, 49);
  auto dup = parse(doc + "k7 = 1\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "toml: line 51 (last key \"k7\"): Key 'k7' has already been defined.");
}

TEST(TomlTree, ImplicitTablesTakeOneHeaderAndDottedKeysExtendTheirOwnTables) {
  // In the second document [a.b] appears twice legally, because each belongs to a different
  // element of a.
  for (const char* doc : {"[a.b]\n[a]\nc = 1", "[[a]]\n[a.b]\n[[a]]\n[a.b]", "[a]\nb.c = 1\n[a.b.d]",
                          "a.b = 1\na.c = 2", "[a.b.c]\n[a]\nb.d = 1", "x = {a.b = 1, a.c = 2}"}) {
    auto r = parse(doc);
    EXPECT_TRUE(r) << doc << ": " << r.error().message();
  }
}

TEST(TomlTree, DeepNestingIsRefusedNotOverflowed) {
  const int limit = pkg::toml::kMaxNesting;
  // Exactly the limit is accepted; one more bracket, below, is refused.
  auto r = parse("a = " + std::string(limit, '[') + std::string(limit, ']'));
  EXPECT_TRUE(r) << r.error().message();
  const std::string message =
      "arrays and inline tables cannot be nested more than " + std::to_string(limit) + " deep";
  std::string tables = "a = ", mixed = "a = ";
  for (int i = 0; i < 200000; ++i) tables += "{b=", mixed += "{b=[";
  // None of these documents is closed, so the nesting error must come before any complaint about a
  // missing bracket.
  for (const std::string& doc : {"a = " + std::string(limit + 1, '['), "a = " + std::string(300000, '['), tables, mixed}) {
    auto bad = parse(doc);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("toml: line 1 (last key \"a"));
    EXPECT_THAT(bad.error().message(), ::testing::EndsWith("): " + message));
  }
}

TEST(TomlTree, LongKeyPathsNestTablesWithoutExhaustingTheStack) {
  std::string dotted = "a", header = "[a", arrays = "[[a";
  for (int i = 0; i < 300000; ++i) dotted += ".a", header += ".a", arrays += ".a";
  // The third document repeats its header, so its second pass must walk the whole path again to
  // append an element. Each tree is also destroyed at the end of its iteration, which tests deep
  // destruction as well.
  for (const std::string& doc : {dotted + " = 1\n", header + "]\nx = 1\n", arrays + "]]\n" + arrays + "]]\n"}) {
    auto r = parse(doc);
    // An error can quote the whole key path, hundreds of kilobytes here, so only its start is
    // printed.
    ASSERT_TRUE(r) << r.error().message().substr(0, 200);
    EXPECT_EQ(r->entries().size(), 1u);
  }
  auto dup = parse(dotted + " = 1\n" + dotted + " = 2\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().substr(0, 30), "toml: line 2 (last key \"a.a.a.");
}

}  // namespace

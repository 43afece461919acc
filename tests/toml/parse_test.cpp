// The parse phase: the tree it builds, the lines it records, and the text of
// every error it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "pkg/toml/parse.h"
#include "pkg/toml/scanner.h"

namespace {

using pkg::toml::Origin;
using pkg::toml::parse;
using pkg::toml::Table;
using pkg::toml::Type;
using pkg::toml::Value;

// A document and the full error text, prefix and line number included.
struct Case {
  std::string doc;
  std::string message;
};

// Runs parse alone, without a schema, so the messages checked here come from the syntax and
// definition rules and not from matching keys to fields.
void expectRefused(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = parse(c.doc);
    if (r) {
      // Records the failure and goes on, so that one wrongly accepted document doesn't hide the
      // results of the others.
      ADD_FAILURE() << "accepted: " << c.doc;
    } else {
      // The whole text is compared, so a change of wording, quoting, line number or key path in
      // the parser has to be made here too.
      EXPECT_EQ(r.error().message(), c.message) << "document: " << c.doc;
    }
  }
}

// Bytes written with string-literal escapes, NUL bytes included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // Taking the array by reference keeps its length N, so NUL bytes inside the literal survive;
  // building the string from a plain pointer would stop at the first one. The last element is the
  // terminator the compiler adds, hence N - 1: `bytes("\x00")` has N = 2 and yields a string of
  // one NUL byte.
  return std::string(s, N - 1);
}

TEST(TomlParse, CharacterRules) {
  expectRefused({
      {bytes("a = \"x\x01\"\n"), R"(toml: line 1 (last key "a"): TOML files cannot contain control characters: '0x01')"},
      {bytes("# c\x7f\n"), R"(toml: line 1: TOML files cannot contain control characters: '0x7f')"},
      {bytes("a = 1\n# \x1f"), R"(toml: line 2: TOML files cannot contain control characters: '0x1f')"},
      {bytes("a = 'x\x0b'"), R"(toml: line 1 (last key "a"): TOML files cannot contain control characters: '0x0b')"},
      {bytes("a = '''\n\n\x0c'''"), R"(toml: line 3 (last key "a"): TOML files cannot contain control characters: '0x0c')"},
      // A carriage return must start a CR LF pair.
      {bytes("a = 1\rb = 2\n"), R"(toml: line 1 (last key "a"): TOML files cannot contain control characters: '0x0d')"},
      {bytes("a = \"\"\"x\ry\"\"\""), R"(toml: line 1 (last key "a"): TOML files cannot contain control characters: '0x0d')"},
      {bytes("a = \"\xff\""), R"(toml: line 1 (last key "a"): invalid UTF-8 byte: 0xff)"},
      {bytes("a = '\xc3\x28'"), R"(toml: line 1 (last key "a"): invalid UTF-8 byte: 0xc3)"},
      {bytes("# \xed\xa0\x80 surrogate\n"), R"(toml: line 1: invalid UTF-8 byte: 0xed)"},
      {bytes("a = \"\xe2\x82\""), R"(toml: line 1 (last key "a"): invalid UTF-8 byte: 0xe2)"},
      {bytes("a = 1\n\x00"), R"(toml: line 2: TOML files cannot contain control characters: '0x00')"},
      // NUL among the first six bytes (after a byte-order mark): UTF-16.
      {bytes("a\x00=\x00"), R"(toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be UTF-8)"},
      {bytes("\xff\xfe" "a\x00=\x00" "1\x00"), R"(toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be UTF-8)"},
      {bytes("\xfe\xff\x00" "a\x00="), R"(toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be UTF-8)"},
      {bytes("\x00"), R"(toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be UTF-8)"},
      // A byte-order mark anywhere but the start is an ordinary character.
      {bytes("a = 1\n\xef\xbb\xbf" "b = 2"), R"(toml: line 2: expected '.' or '=', but got '\ufeff' instead)"},
  });
}

TEST(TomlParse, ByteOrderMarksAreSkipped) {
  // The UTF-16 marks `ff fe` and `fe ff` are accepted here because the text after them is
  // single-byte and holds no NUL; the same marks before text with NUL bytes are refused in
  // CharacterRules.
  for (const std::string& doc : {bytes("\xef\xbb\xbf" "a = 1\n"), bytes("\xff\xfe" "a = 1\n"), bytes("\xfe\xff" "a = 1\n")}) {
    auto r = parse(doc);
    // This has to be fatal: the lines below use the result as a table, which it isn't after an
    // error.
    ASSERT_TRUE(r) << r.error().message();
    // find gives a null pointer for an absent key, so this check must come before the next line
    // reads through it.
    ASSERT_NE(r->find("a"), nullptr);
    EXPECT_EQ(r->find("a")->integer, 1);
  }
  // A control character after the mark still counts from line 1.
  auto r = parse(bytes("\xef\xbb\xbf\x01"));
  // Fatal as well, since error() is read next.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "toml: line 1: TOML files cannot contain control characters: '0x01'");
}

TEST(TomlParse, SyntaxMessages) {
  expectRefused({
      {"a = ", R"(toml: line 1 (last key "a"): unexpected EOF; expected value)"},
      {"[a", R"(toml: line 1: unexpected EOF)"},
      {"a = [1", R"(toml: line 1 (last key "a"): expected a comma (',') or array terminator (']'), but got end of file)"},
      {"x = 1 y", R"(toml: line 1: expected a top-level item to end with a newline, comment, or EOF, but got 'y' instead)"},
      {"[[a] ]", R"(toml: line 1: expected end of table array name delimiter ']', but got ' ' instead)"},
      {"[]", R"(toml: line 1: unexpected end of table name (table names cannot be empty))"},
      {"[a..b]", R"(toml: line 1: unexpected table separator (table names cannot be empty))"},
      {"[.a]", R"(toml: line 1: unexpected table separator (table names cannot be empty))"},
      {"[a.]", R"(toml: line 1: unexpected end of table name (table names cannot be empty))"},
      {"[a b]", R"(toml: line 1: expected '.' or ']' to end table name, but got 'b' instead)"},
      {"[a=1]", R"(toml: line 1: expected '.' or ']' to end table name, but got '=' instead)"},
      {"= 1", R"(toml: line 1: unexpected '=': key name appears blank)"},
      {".a = 1", R"(toml: line 1: unexpected '.': keys cannot start with a '.')"},
      {"a. = 1", R"(toml: line 1 (last key "a"): unexpected '=')"},
      {"a.", R"(toml: line 1 (last key "a"): unexpected '=')"},
      {"a..b = 1", R"(toml: line 1 (last key "a"): unexpected '.')"},
      {"a", R"(toml: line 1 (last key "a"): unexpected EOF; expected key separator '=')"},
      {"a b = 1", R"(toml: line 1 (last key "a"): expected '.' or '=', but got 'b' instead)"},
      {"a\n", R"(toml: line 1 (last key "a"): expected '.' or '=', but got '\n' instead)"},
      {"[t]\nb.c d = 1", R"(toml: line 2 (last key "t.b.c"): expected '.' or '=', but got 'd' instead)"},
      {"a = \n", R"(toml: line 1 (last key "a"): expected value but found '\n' instead)"},
      {"a = @", R"(toml: line 1 (last key "a"): expected value but found '@' instead)"},
      {"a = truex", R"(toml: line 1 (last key "a"): expected value but found "truex" instead)"},
      {"a = .5", R"(toml: line 1 (last key "a"): floats must start with a digit, not '.')"},
      {"a = [,]", R"(toml: line 1 (last key "a"): unexpected comma)"},
      {"a = [1 2]", R"(toml: line 1 (last key "a"): expected a comma (',') or array terminator (']'), but got '2')"},
      {"a = [1,,2]", R"(toml: line 1 (last key "a"): unexpected comma)"},
      {"a = {b=1,}", R"(toml: line 1 (last key "a"): trailing comma not allowed in inline tables)"},
      {"a = {b=1 c=2}", R"(toml: line 1 (last key "a"): expected a comma or an inline table terminator '}', but got 'c' instead)"},
      {"a = {b=1\n}", R"(toml: line 1 (last key "a"): newlines not allowed within inline tables)"},
      {"a = {b=1", R"(toml: line 1 (last key "a"): expected a comma or an inline table terminator '}', but got end of file instead)"},
      {"a = {", R"(toml: line 1 (last key "a"): unexpected EOF)"},
      {"a = {,}", R"(toml: line 1 (last key "a"): unexpected comma)"},
      {"a = \"abc", R"(toml: line 1 (last key "a"): unexpected EOF; expected '"')"},
      {"a = \"ab\nc\"", R"(toml: line 1 (last key "a"): strings cannot contain newlines)"},
      {"a = \"\"\"abc", R"(toml: line 1 (last key "a"): unexpected EOF; expected '"""')"},
      {"a = \"\"\"a\"\"\"\"\"\"", R"(toml: line 1 (last key "a"): unexpected '""""""')"},
      {"a = 'abc", R"(toml: line 1 (last key "a"): unexpected EOF; expected "'")"},
      {"a = '''abc", R"(toml: line 1 (last key "a"): unexpected EOF; expected "'''")"},
      {"a = '''a''''''", R"(toml: line 1 (last key "a"): unexpected "''''''")"},
      {"a = \"\\x\"", R"(toml: line 1 (last key "a"): invalid escape in string '\x')"},
      {"a = \"\\ \"", R"(toml: line 1 (last key "a"): invalid escape: '\ ')"},
      {"a = \"\"\"\\ x\"\"\"", R"(toml: line 1 (last key "a"): invalid escape: '\ ')"},
      {"a = \"\\u12\"", R"(toml: line 1 (last key "a"): expected four hexadecimal digits after '\u', but got "12\"" instead)"},
      {"a = \"\\U1234567\"", R"(toml: line 1 (last key "a"): expected eight hexadecimal digits after '\U', but got "1234567\"" instead)"},
      {"a = \"\\uD800\"", R"(toml: line 1 (last key "a"): Escaped character '\uD800' is not valid UTF-8.)"},
      {"a = \"\\U00110000\"", R"(toml: line 1 (last key "a"): Escaped character '\u00110000' is not valid UTF-8.)"},
      {"a = +x", R"(toml: line 1 (last key "a"): expected a digit but got 'x')"},
      {"a = +0x1", R"(toml: line 1 (last key "a"): cannot use sign with non-decimal numbers: '+0x')"},
      {"a = 1.2.3", R"(toml: line 1 (last key "a"): invalid float: '1.2.3')"},
      {"a = 0b102", R"(toml: line 1 (last key "a"): not a binary number: '0b102')"},
      {"a = 0o8", R"(toml: line 1 (last key "a"): not an octal number: '0o8')"},
      {"a = 0xg", R"(toml: line 1 (last key "a"): not a hexidecimal number: '0xg')"},
      {"a = 012", R"(toml: line 1 (last key "a"): Invalid integer "012": cannot have leading zeroes)"},
      {"a = 1__2", R"(toml: line 1 (last key "a"): Invalid integer "1__2": underscores must be surrounded by digits)"},
      {"a = 9223372036854775808", R"(toml: line 1 (last key "a"): 9223372036854775808 is out of range for int64)"},
      {"a = -9223372036854775809", R"(toml: line 1 (last key "a"): -9223372036854775809 is out of range for int64)"},
      {"a = 1e400", R"(toml: line 1 (last key "a"): 1e400 is out of range for float64)"},
      {"a = 01.5", R"(toml: line 1 (last key "a"): Invalid float "01.5": cannot have leading zeroes)"},
      {"a = 1.", R"(toml: line 1 (last key "a"): Invalid float "1.": '.' must be followed by one or more digits)"},
      {"a = 1.e5", R"(toml: line 1 (last key "a"): Invalid float "1.e5": '.' must be followed by one or more digits)"},
      {"a = +info", R"(toml: line 1 (last key "a"): Invalid float value: "+info")"},
      {"a = 1_.5", R"(toml: line 1 (last key "a"): Invalid float "1_.5": underscores must be surrounded by digits)"},
      {"a = 1979-05-32", R"(toml: line 1 (last key "a"): Invalid TOML Datetime: "1979-05-32".)"},
      {"a = 1e", R"(toml: line 1 (last key "a"): invalid float: '1e')"},
      {"a = 0x", R"(toml: line 1 (last key "a"): unexpected EOF)"},
      {"a = 0x_1", R"(toml: line 1 (last key "a"): Invalid integer "0x_1": underscores must be surrounded by digits)"},
      {"a = 0xFFFFFFFFFFFFFFFF", R"(toml: line 1 (last key "a"): 0xFFFFFFFFFFFFFFFF is out of range for int64)"},
      {"a = +", R"(toml: line 1 (last key "a"): unexpected EOF)"},
      {"a = -.5", R"(toml: line 1 (last key "a"): floats must start with a digit, not '.')"},
  });
}

// Tables and keys may be defined once; a table that exists only as the
// parent of a deeper header may get its own header once. Tables made by
// dotted keys and inline tables are closed to headers and to later dotted
// keys respectively.
TEST(TomlParse, Redefinitions) {
  // The last key in a message is the last one the parser took on, which may differ from the key
  // refused: for `[a]`, `b=1`, `[a.b]` it is still `a`, while the complaint is about `a.b`. In
  // `[a.b]`, `[a]`, `[a]` the second line is fine, because `a` existed only as a parent, and the
  // third is refused as a repeat. The wording depends on what stands in the way: going through a
  // plain value says `created as a hash`, and `[[a]]` over something that isn't an array of tables
  // says `cannot be used as an array`. A part that needs quotes is quoted in the path.
  expectRefused({
      {"a = 1\na = 2", R"(toml: line 2 (last key "a"): Key 'a' has already been defined.)"},
      {"a = [1]\na = [1]", R"(toml: line 2 (last key "a"): Key 'a' has already been defined.)"},
      {"[a]\n[a]", R"(toml: line 2 (last key "a"): Key 'a' has already been defined.)"},
      {"[a]\nb=1\n[a.b]", R"(toml: line 3 (last key "a"): Key 'a.b' has already been defined.)"},
      {"a = 1\na.b = 2", R"(toml: line 2 (last key "a.b"): Key 'a' was already created as a hash.)"},
      {"a = 1\n[a.b]", R"(toml: line 2: Key 'a' was already created as a hash.)"},
      {"[a]\n[[a]]", R"(toml: line 2 (last key "a"): Key 'a' was already created and cannot be used as an array.)"},
      {"a = 1\n[[a]]", R"(toml: line 2: Key 'a' was already created and cannot be used as an array.)"},
      {"a = {b=1}\na.c = 2", R"(toml: line 2 (last key "a.c"): Key 'a' has already been defined.)"},
      {"a.b = 1\n[a]", R"(toml: line 2: Key 'a' has already been defined.)"},
      {"a = {}\n[a.b]", R"(toml: line 2: Key 'a' has already been defined.)"},
      {"[x.\"y z\"]\nq = 1\nq = 2", R"(toml: line 3 (last key "x.\"y z\".q"): Key 'x."y z".q' has already been defined.)"},
      {"[a.b]\nc=1\n[a]\nb.d = 1", R"(toml: line 4 (last key "a.b.d"): Key 'a.b' has already been defined.)"},
      {"x = {a = 1, a = 2}", R"(toml: line 1 (last key "x.a"): Key 'x.a' has already been defined.)"},
      {"[tbl]\n\"k k\" = ", R"(toml: line 2 (last key "tbl.k k"): unexpected EOF; expected value)"},
      {"[\"a b\".c]\nd = ", R"(toml: line 2 (last key "\"a b\".c.d"): unexpected EOF; expected value)"},
      {"[[arr]]\n[[arr]]\nx = ", R"(toml: line 3 (last key "arr.x"): unexpected EOF; expected value)"},
      {"a = [{}]\n[a.b]", R"(toml: line 2: Key 'a' was already created as a hash.)"},
      {"a = []\n[[a]]", R"(toml: line 2: Key 'a' was already created and cannot be used as an array.)"},
      {"[a.b]\n[a]\n[a]", R"(toml: line 3 (last key "a"): Key 'a' has already been defined.)"},
      {"[a.b]\n[[a]]", R"(toml: line 2 (last key "a.b"): Key 'a' was already created and cannot be used as an array.)"},
      {"[[a]]\n[a]", R"(toml: line 2 (last key "a"): Key 'a' has already been defined.)"},
      {"[a]\nb.c = 1\n[a.b]", R"(toml: line 3 (last key "a"): Key 'a.b' has already been defined.)"},
      {"a = {b = {c = 1}}\n[a.b.d]", R"(toml: line 2: Key 'a' has already been defined.)"},
      {"[\"\"]\n\"\" = 1\n\"\" = 2", R"(toml: line 3 (last key "\"\"."): Key '"".""' has already been defined.)"},
  });
}

}  // namespace

// Line numbers come from line starts found once; positions may be asked for
// in any order (an error names the position where its token began).
TEST(TomlScanner, LineOfAnyPositionInAnyOrder) {
  std::string doc = "a = 1\r\n\n";
  for (int i = 0; i < 2000; ++i) doc += "'x', ";
  // Newlines inside a multi-line string have to count like those between keys.
  doc += "\nb = '''\nq\n'''\n";
  auto naive = [&](size_t p) { return 1 + static_cast<int>(std::count(doc.begin(), doc.begin() + p, '\n')); };
  const size_t longLine = doc.find("'x'");
  const std::vector<size_t> order = {0,        5,           6, 7,  8,       longLine + 4000, doc.size() - 1,
                                     longLine, doc.size(), 3, 12, 6, doc.find("q"), doc.size() - 4};
  // One scanner answers all the queries; a new one for each position would not show whether
  // earlier questions disturb later answers.
  pkg::toml::detail::Scanner s(doc, 0);
  // The position is printed on failure because several of them share a line number, so the two
  // numbers alone would not tell which query went wrong.
  for (size_t p : order) EXPECT_EQ(s.lineAt(p), naive(p)) << "position " << p;
}

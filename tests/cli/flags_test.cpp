// The flag syntax, on the flag set of a command like install/build.
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace {

// One row of the syntax table. When error is set, only the message is compared; root, help and
// args are checked for rows that succeed.
struct FlagCase {
  std::vector<std::string> words;
  std::string root;                  // value of --root afterwards
  bool help;                         // value of --help afterwards
  std::vector<std::string> args;     // positional words
  std::string error;                 // "" for success
};

// Defines --root and --help and no -w, which is why the row with "-w" expects an unknown
// shorthand.
cli::FlagSet installFlags() {
  cli::FlagSet fs;
  fs.addString("root", 'r', "/", "Root directory for installation");
  fs.addBool("help", 'h', false, "help for install");
  return fs;
}

// A shorthand that needs a value takes the rest of its word, else the next word: "-rh" sets root
// to "h", while "-hr", "/x" sets help and then root to "/x". One "=" after the letter is dropped
// if text follows, so "-r=/x" gives "/x" but "-r=" gives "=". A value may begin with a dash, a
// repeated flag keeps its last value, and after "--" words are positional.
TEST(FlagsTest, SyntaxTable) {
  const FlagCase cases[] = {
      {{"-r/x", "p"}, "/x", false, {"p"}, ""},
      {{"-r", "/x", "p"}, "/x", false, {"p"}, ""},
      {{"-r=/x", "p"}, "/x", false, {"p"}, ""},
      {{"--root", "/x", "p"}, "/x", false, {"p"}, ""},
      {{"--root=/x", "p"}, "/x", false, {"p"}, ""},
      {{"-r=", "p"}, "=", false, {"p"}, ""},
      {{"--root=", "p"}, "", false, {"p"}, ""},
      {{"--root", "/a", "--root", "/b", "p"}, "/b", false, {"p"}, ""},
      {{"--root", "-weird", "p"}, "-weird", false, {"p"}, ""},
      {{"-hr", "/x"}, "/x", true, {}, ""},
      {{"-rh"}, "h", false, {}, ""},
      {{"p", "--", "-r.toml"}, "/", false, {"p", "-r.toml"}, ""},
      {{"-"}, "/", false, {"-"}, ""},
      {{"", "a"}, "/", false, {"", "a"}, ""},
      {{"--help=false"}, "/", false, {}, ""},
      {{"-h=0"}, "/", false, {}, ""},
      {{"--help=True", "x"}, "/", true, {"x"}, ""},
      {{"---root"}, "/", false, {}, "bad flag syntax: ---root"},
      {{"--=x"}, "/", false, {}, "bad flag syntax: --=x"},
      {{"--foo=1"}, "/", false, {}, "unknown flag: --foo"},
      {{"--version"}, "/", false, {}, "unknown flag: --version"},
      {{"-x"}, "/", false, {}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "/", true, {}, "unknown shorthand flag: 'x' in -x"},
      {{"-w", "/x"}, "/", false, {}, "unknown shorthand flag: 'w' in -w"},
      {{"p", "-r"}, "/", false, {"p"}, "flag needs an argument: 'r' in -r"},
      {{"p", "-hr"}, "/", true, {"p"}, "flag needs an argument: 'r' in -r"},
      {{"p", "--root"}, "/", false, {"p"}, "flag needs an argument: --root"},
      {{"--help=maybe"}, "/", false, {},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // parse() stores values in the set, so each row starts from the defaults again.
    auto fs = installFlags();
    auto st = fs.parse(c.words);
    std::string where;
    // Brackets keep empty words visible in a failure message: {"", "a"} prints as "[][a]".
    for (const auto& w : c.words) where += "[" + w + "]";
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << where << ": " << st.error().message();
      EXPECT_EQ(fs.lookup("root")->value, c.root) << where;
      // Bool values are held as text. The "--help=True" row passes only if the stored value is the
      // normalised "true", not the word as typed.
      EXPECT_EQ(fs.lookup("help")->value == "true", c.help) << where;
      EXPECT_EQ(fs.args(), c.args) << where;
    } else {
      ASSERT_FALSE(st.ok()) << where;
      EXPECT_EQ(st.error().message(), c.error) << where;
    }
  }
}

// Only these spellings count. Case is not folded in general, so "True" is read but "tRUE" is
// refused, as is the empty string.
TEST(FlagsTest, BoolReader) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*cli::parseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*cli::parseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(cli::parseBool(bad).ok()) << bad;
}

// Lines come out sorted by long name, not in the order added: work-dir is added first and printed
// last. The longest flag text sets the description column, three spaces on. A flag without a
// shorthand is indented to line up with the others, and a default appears for "/" but not for an
// empty string or false.
TEST(FlagsTest, UsageLinesAlignAndShowDefaults) {
  cli::FlagSet fs;
  fs.addString("work-dir", 'w', "", "Working directory for build");
  fs.addBool("help", 'h', false, "help for build");
  fs.addBool("no-descriptions", 0, false, "disable completion descriptions");
  fs.addString("root", 'r', "/", "Root directory for installation");
  EXPECT_EQ(fs.usages(),
            "  -h, --help              help for build\n"
            "      --no-descriptions   disable completion descriptions\n"
            "  -r, --root string       Root directory for installation (default \"/\")\n"
            "  -w, --work-dir string   Working directory for build\n");
}

}  // namespace

// The pure steps of running a recipe command: words, placeholders, the
// command environment and its reduction, program lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "base/format.h"
#include "base/fs.h"
#include "builder/helpers.h"
#include "pkg/builder/builder.h"
#include "pkg/builder/detail/command.h"
#include "support/files.h"
#include "support/guards.h"

// Checks string and environment helpers by feeding them literal inputs and comparing complete
// results, mostly through tables whose rows print their input on failure. A command is split into
// words before placeholders are replaced in each word, while the environment is first concatenated
// with duplicates left in and then reduced so that later entries win. Program lookup runs against
// a small directory tree that the fixture creates for each test. Some tests change process-wide
// state, namely environment variables and the working directory, through guard objects that must
// stay in scope until the last check that depends on them.
extern char** environ;

namespace {

using pkg::builder::jobCount;
using pkg::builder::detail::buildEnvironment;
using pkg::builder::detail::lookPath;
using pkg::builder::detail::reduceEnvironment;
using pkg::builder::detail::splitWords;
using pkg::builder::detail::substituteVariables;
using Words = std::vector<std::string>;

// The explicit byte count keeps embedded NULs, where building from a plain literal would stop at
// the first one. It must match the literal without its terminator: "a\0b c" is 5 bytes.
std::string S(const char* s, size_t n) { return std::string(s, n); }

TEST(SplitWords, WhiteSpaceTable) {
  struct Case {
    std::string text;
    Words words;
  };
  // Some literals are broken in two because a hex escape takes every hex digit after it: "\x85b"
  // would be read as one oversized escape, not as byte 0x85 followed by "b".
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"make", {"make"}},
      {"  make   -j4\tinstall\n", {"make", "-j4", "install"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      // Only the six ASCII spaces count in ASCII text.
      {"a\x1c\x1d\x1e\x1f" "b", {"a\x1c\x1d\x1e\x1f" "b"}},
      {S("a\0b c", 5), {S("a\0b", 3), "c"}},
      // Nothing quotes or escapes.
      {"echo \"a b\" 'c d' e\\ f", {"echo", "\"a", "b\"", "'c", "d'", "e\\", "f"}},
      {"$HOME/bin * | > && x", {"$HOME/bin", "*", "|", ">", "&&", "x"}},
      // Unicode White_Space once any byte is 128 or more.
      {"a\u0085b\u00a0c\u1680d", {"a", "b", "c", "d"}},
      {"a\u2000b\u2005c\u200ad", {"a", "b", "c", "d"}},
      {"a\u2028b\u2029c\u202fd\u205fe\u3000f", {"a", "b", "c", "d", "e", "f"}},
      {"\u3000 lead and trail \u00a0", {"lead", "and", "trail"}},
      // Not White_Space: zero-width space, Mongolian vowel separator, BOM.
      {"a\u200bb\u180ec\ufeffd", {"a\u200bb\u180ec\ufeffd"}},
      {"caf\u00e9 na\u00efve", {"caf\u00e9", "na\u00efve"}},
      // Bytes that are not UTF-8 are never white space: a lone 0x85 or 0xa0
      // byte, and a cut-short U+3000.
      {"a\x85" "b \xa0 c", {"a\x85" "b", "\xa0", "c"}},
      {"a\xe3\x80 b", {"a\xe3\x80", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.words) << testing::PrintToString(c.text);
}

TEST(SubstituteVariables, PlaceholdersAnywhereAndNothingElse) {
  const auto r = buildertest::makeRecipe({});
  // The job count is asked for at run time, so the expected strings hold whatever number it
  // returns here.
  const std::string j = std::to_string(jobCount());
  struct Case {
    std::string in, out;
  };
  // Matching is exact and case-sensitive, and needs both braces. In "$${jobs}}" only the inner
  // "${jobs}" is replaced, so the extra "$" and "}" survive around the number.
  const std::vector<Case> cases = {
      {"make -j${jobs}", "make -j" + j},
      {"make DESTDIR=${pkgdir} install", "make DESTDIR=/stage install"},
      {"patch -p1 -i ${srcdir}/fix.patch", "patch -p1 -i /src/fix.patch"},
      {"${jobs}${jobs}${pkgdir}${srcdir}", j + j + "/stage/src"},
      {"$${jobs}} ${jobs ${JOBS} ${PKGDIR} ${SrcDir} $jobs $HOME", "$" + j + "} ${jobs ${JOBS} ${PKGDIR} ${SrcDir} $jobs $HOME"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substituteVariables(c.in, r, "/src", "/stage"), c.out) << c.in;
}

// Together the checks pin the order jobs, then pkgdir, then srcdir. With stage "dir}", the text
// "${src${pkgdir}" becomes "${srcdir}" after the second step and "/src" after the third.
TEST(SubstituteVariables, EachStepWorksOnThePreviousOutput) {
  const auto r = buildertest::makeRecipe({});
  const std::string j = std::to_string(jobCount());
  // A staging path holding "${srcdir}" gets it replaced by the later step...
  EXPECT_EQ(substituteVariables("${pkgdir}", r, "/src", "/st/${srcdir}"), "/st//src");
  // ...and one that completes a placeholder with the text around it too.
  EXPECT_EQ(substituteVariables("${src${pkgdir}", r, "/src", "dir}"), "/src");
  // Earlier steps do not see what later ones insert.
  EXPECT_EQ(substituteVariables("${srcdir}", r, "/s/${pkgdir}/${jobs}", "/stage"), "/s/${pkgdir}/${jobs}");
  // A "${jobs}" brought in by the staging path stays literal because the jobs step has already
  // run.
  EXPECT_EQ(substituteVariables("${pkgdir}", r, "/src", "/st/${jobs}"), "/st/${jobs}");
  // Values are inserted verbatim, white space included.
  EXPECT_EQ(substituteVariables("ls ${pkgdir}", r, "/src", "/my stage"), "ls /my stage");
}

// Substituting before splitting would break paths that contain white space: stage "/w d/stage"
// would turn one argument of rm into "/w" and "d/stage/usr/share/doc".
TEST(CommandWords, SplitFirstSoValuesStayInTheirWord) {
  const auto r = buildertest::makeRecipe({});
  const std::string j = std::to_string(jobCount());
  struct Case {
    std::string cmd, src, stage;
    Words words;
  };
  const std::vector<Case> cases = {
      {"rm -rf ${pkgdir}/usr/share/doc", "/s", "/w d/stage", {"rm", "-rf", "/w d/stage/usr/share/doc"}},
      {"cp ${srcdir}/a.patch\t${pkgdir}", "/my src", "/my\tstage\n", {"cp", "/my src/a.patch", "/my\tstage\n"}},
      {"  make -j${jobs} DESTDIR=${pkgdir} ", "/s", " lead", {"make", "-j" + j, "DESTDIR= lead"}},
      {"${srcdir}/configure --srcdir=${srcdir}", "/a\u3000b", "/st", {"/a\u3000b/configure", "--srcdir=/a\u3000b"}},
      // Each word still goes through the three steps in order.
      {"x ${pkgdir} y", "/s p", "/st/${srcdir}", {"x", "/st//s p", "y"}},
      {"", "/s", "/st", {}},
      {" \t ", "/s", "/st", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pkg::builder::detail::commandWords(c.cmd, r, c.src, c.stage), c.words) << c.cmd << " / " << c.stage;
  }
}

TEST(JobCount, StableAndPositive) {
  EXPECT_GE(jobCount(), 1);
  // Other tests compute their expected text from a separate call, so they rely on repeated calls
  // agreeing.
  EXPECT_EQ(jobCount(), jobCount());
}

TEST(BuildEnvironment, OwnEnvironmentThenFixedRowsThenRecipeThenMakeflags) {
  // Set before environ is copied and kept alive through both buildEnvironment calls, so that the
  // copy and the results see the same variables.
  testsupport::ScopedEnv g("PKG_BUILDER_TEST_VAR", "inherited");
  Words own;
  // environ is an array of C strings ended by a null pointer, hence the loop condition.
  for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
  // These entries show that nothing is filtered or merged at this stage: the second DESTDIR, the
  // entry without "=", the one with a NUL and the empty one must all come through unchanged.
  const Words recipeEnv = {"CFLAGS=-O2", "NOEQUALS", "DESTDIR=/elsewhere", S("NUL=a\0b", 7), ""};
  const auto r = buildertest::makeRecipe({}, {}, recipeEnv);

  Words want = own;
  want.insert(want.end(), {"DESTDIR=/stage", "PREFIX=/usr", "PKGDIR=/stage"});
  want.insert(want.end(), recipeEnv.begin(), recipeEnv.end());
  want.push_back("MAKEFLAGS=-j" + std::to_string(jobCount()));

  // The comparison covers order as well as content. Order matters because reduceEnvironment lets
  // the later duplicate win, so a recipe's DESTDIR placed after the fixed one would override it.
  const Words env = buildEnvironment(r, "/stage");
  EXPECT_EQ(env, want);
  EXPECT_THAT(env, testing::Contains("PKG_BUILDER_TEST_VAR=inherited"));
  EXPECT_EQ(buildEnvironment(r, "/stage"), env);
}

TEST(ReduceEnvironment, LastEntryWinsAtItsOwnPlace) {
  struct Case {
    Words in, out;
  };
  // An overridden entry vanishes and the survivor keeps its own position: A=1 B=2 A=3 gives B=2
  // A=3, not A=3 B=2. "=A" and "=B" have no second "=", so they count as the same name and only
  // the later stays, unlike entries with no "=" at all.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "B=2", "C=3", "B=4", "A=5"}, {"C=3", "B=4", "A=5"}},
      // Names are compared exactly.
      {{"path=1", "PATH=2"}, {"path=1", "PATH=2"}},
      {{"A=", "A=x=y"}, {"A=x=y"}},
      {{"A=x=y", "A="}, {"A="}},
      // Entries without "=" stay verbatim, every one of them; empty ones go.
      {{"NOEQ", "A=1", "NOEQ", ""}, {"NOEQ", "A=1", "NOEQ"}},
      {{"", ""}, {}},
      // A leading "=" belongs to the name, which runs to the next "=".
      {{"=C:=c:\\a", "=D:=d:\\", "=C:=c:\\b"}, {"=D:=d:\\", "=C:=c:\\b"}},
      {{"=A=1", "A=2"}, {"=A=1", "A=2"}},
      {{"=A", "=B"}, {"=B"}},
  };
  for (const auto& c : cases) {
    auto got = reduceEnvironment(c.in);
    // ASSERT leaves the test on failure, so the result is not dereferenced when it holds an error.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.out) << testing::PrintToString(c.in);
  }
}

TEST(ReduceEnvironment, NulIsRefusedEvenInAnOverriddenEntry) {
  // In the second list A=2 would replace the entry with the NUL, yet the call must still fail, so
  // dropping duplicates cannot hide a bad entry. The last list holds a one-byte string, which is
  // not an empty entry.
  for (const Words& env : {Words{"A=1", S("B=x\0y", 5)}, Words{S("A=\0", 3), "A=2"}, Words{S("\0", 1)}}) {
    auto got = reduceEnvironment(env);
    ASSERT_FALSE(got.ok()) << testing::PrintToString(env);
    EXPECT_EQ(got.error().message(), "exec: environment variable contains NUL");
  }
}

// Lays out one directory per kind of candidate: executable files, a file without execute bits, a
// directory named like the program, and symlinks to a file and to a directory. The cwd part serves
// the tests that change the working directory.
class LookPath : public testing::Test {
 protected:
  void SetUp() override {
    using testsupport::writeFile;
    writeFile(t.sub("bin1/prog"), "#!/bin/sh\n", 0755);
    writeFile(t.sub("bin2/prog"), "#!/bin/sh\n", 0755);
    writeFile(t.sub("noexec/prog"), "#!/bin/sh\n", 0644);
    // Mode 0755 gives the directory execute bits, so a check of the mode alone would accept it.
    ASSERT_TRUE(base::mkdirAll(t.sub("dirs/prog"), 0755).ok());
    writeFile(t.sub("cwd/prog"), "#!/bin/sh\n", 0755);
    writeFile(t.sub("cwd/rel/prog"), "#!/bin/sh\n", 0755);
    ASSERT_TRUE(base::mkdirAll(t.sub("links"), 0755).ok());
    ASSERT_EQ(::symlink(t.sub("bin1/prog").c_str(), t.sub("links/prog").c_str()), 0);
    ASSERT_EQ(::symlink(t.sub("dirs/prog").c_str(), t.sub("links/dirlink").c_str()), 0);
  }
  std::string notFound(const std::string& n) { return "exec: " + base::quote(n) + ": executable file not found in $PATH"; }
  std::string relative(const std::string& n) {
    return "exec: " + base::quote(n) + ": cannot run executable found relative to current directory";
  }
  // Folds success and failure into one string, so a table can list paths and error texts in the
  // same column.
  std::string run(const std::string& name, const std::string& path) {
    auto r = lookPath(name, path.c_str());
    return r.ok() ? *r : "error: " + r.error().message();
  }
  testsupport::TempDir t;
};

TEST_F(LookPath, FirstExecutableNonDirectoryCandidateWins) {
  const std::string T = t.path();
  struct Case {
    std::string name, path, want;
  };
  // Returned paths are cleaned lexically, "//bin1/../bin2" becoming "/bin2", but a symlink is
  // reported under its own name, not its target's. The quoted-name row spells its message out
  // instead of using notFound, which checks the escaping independently. The name with a NUL must
  // not be cut to "prog", which does exist in bin1.
  const std::vector<Case> cases = {
      {"prog", T + "/bin1:" + T + "/bin2", T + "/bin1/prog"},
      {"prog", T + "/missing:" + T + "/noexec:" + T + "/dirs:" + T + "/bin2:" + T + "/bin1", T + "/bin2/prog"},
      {"prog", T + "/bin1/", T + "/bin1/prog"},
      {"prog", T + "//bin1/../bin2", T + "/bin2/prog"},
      {"prog", T + "/links", T + "/links/prog"},
      {"dirlink", T + "/links", "error: " + notFound("dirlink")},
      {"prog", T + "/noexec:" + T + "/dirs", "error: " + notFound("prog")},
      {"other", T + "/bin1", "error: " + notFound("other")},
      {".", T + "/bin1:" + T, "error: " + notFound(".")},
      {"..", T + "/bin1/x:" + T + "/bin1", "error: " + notFound("..")},
      {"a\"b\\c", T, "error: exec: \"a\\\"b\\\\c\": executable file not found in $PATH"},
      {S("prog\0x", 6), T + "/bin1", "error: " + notFound(S("prog\0x", 6))},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.path), c.want) << c.name << " on " << c.path;
}

TEST_F(LookPath, UnsetOrEmptyPathSearchesNothing) {
  // The working directory holds an executable prog, so treating an empty PATH as one empty element
  // would give the relative-path error instead of not found.
  testsupport::CwdGuard cwd(t.sub("cwd"));
  EXPECT_EQ(lookPath("prog", nullptr).error().message(), notFound("prog"));
  EXPECT_EQ(lookPath("prog", "").error().message(), notFound("prog"));
}

TEST_F(LookPath, RelativeElementsAreRefusedWhenTheyWouldWin) {
  testsupport::CwdGuard cwd(t.sub("cwd"));
  const std::string bin1 = t.sub("bin1");
  struct Case {
    std::string path, want;
  };
  // The search stops at the first match, so a relative element is refused only if it is reached
  // and holds the program. In bin1 + "::" the absolute hit comes first, and "missing" has no prog
  // to refuse.
  const std::vector<Case> cases = {
      {".:" + bin1, "error: " + relative("prog")},
      {":" + bin1, "error: " + relative("prog")},
      {bin1 + "::", bin1 + "/prog"},
      {"rel:" + bin1, "error: " + relative("prog")},
      {"./rel/.", "error: " + relative("prog")},
      {bin1 + ":.", bin1 + "/prog"},
      {"missing:" + bin1, bin1 + "/prog"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("prog", c.path), c.want) << c.path;

  // A trailing empty element means "." as well.
  testsupport::CwdGuard cwd2(t.path());
  // bin1 has no such file, so the search goes on to the empty element after the colon.
  testsupport::writeFile(t.sub("only"), "#!/bin/sh\n", 0755);
  EXPECT_EQ(run("only", bin1 + ":"), "error: " + relative("only"));
  // Something that is not executable in "." is skipped, not refused.
  testsupport::writeFile(t.sub("prog"), "", 0644);
  // The working directory is now the tree's root, whose prog has no execute bit; in cwd the same
  // path would have been refused.
  EXPECT_EQ(run("prog", ".:" + bin1), bin1 + "/prog");
}

}  // namespace

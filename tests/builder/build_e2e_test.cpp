// `pkg build` end to end: archives made here and served from loopback,
// recipe commands that are small scripts recording what they were given.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "base/fs.h"
#include "builder/helpers.h"
#include "pkg/builder/builder.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace {

using buildertest::readProbe;
using buildertest::writeProbe;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::exists;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::writeFile;
using Words = std::vector<std::string>;

// C linkage makes this the C library's variable even inside an unnamed namespace. Job copies the
// test's own environment from it.
extern "C" char** environ;

// One entry of a source tree: a directory when the path ends in "/".
struct Entry {
  // Not explicit, so the tests can write entries as brace lists. Directory entries need only a
  // path: serveArchive creates them with 0755 and ignores their content and mode.
  Entry(std::string p, std::string c = "", mode_t m = 0644) : path(std::move(p)), content(std::move(c)), mode(m) {}
  std::string path;
  std::string content;
  mode_t mode;
};

// What writeRecipe turns into a recipe file. A list left empty is still written, as "[]", so a
// test sets just the fields it is about.
struct RecipeSpec {
  std::string name = "probe";
  Words patches, build, env, package;
};

// A TOML basic string holding s exactly.
std::string q(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned because a plain char may be negative for bytes from 0x80 up,
  // which would then pass the test for control characters. Such bytes are copied unchanged, so
  // UTF-8 text survives.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The separator goes before each item but the first, so {"a", "b"} gives ["a", "b"] and an empty
// list gives [].
std::string qList(const Words& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + q(items[i]);
  return out + "]";
}

// Shared ground for the tests. serveArchive has to run before writeRecipe or build, since the
// recipe takes its url and sha256 from the members that serveArchive fills in. gtest makes a new
// fixture for each test, so directory, server and request count start afresh.
class BuildE2E : public testing::Test {
 protected:
  // options() points TMPDIR at this directory, so it has to exist before pkg is started.
  void SetUp() override { ASSERT_TRUE(base::mkdirAll(t.sub("tmp"), 0755).ok()); }

  // Packs the entries as <name>.tar.gz, serves it and remembers url and digest.
  void serveArchive(const std::string& name, const std::vector<Entry>& entries) {
    // Each archive name has its own tree, so a test that serves several archives does not mix
    // their entries.
    const std::string tree = t.sub("trees/" + name);
    ASSERT_TRUE(base::mkdirAll(tree, 0755).ok());
    for (const auto& e : entries) {
      if (!e.path.empty() && e.path.back() == '/') {
        ASSERT_TRUE(base::mkdirAll(tree + "/" + e.path, 0755).ok());
      } else {
        writeFile(tree + "/" + e.path, e.content, e.mode);
      }
    }
    // The top-level names are passed to tar one by one rather than as ".", so members are called
    // "pkg-1.0/..." and not "./pkg-1.0/...".
    Words args = {"-czf", t.sub(name + ".tar.gz"), "-C", tree};
    for (const auto& top : testsupport::listDir(tree)) args.push_back(top);
    auto tar = testsupport::runProgram("/bin/tar", args);
    ASSERT_EQ(tar.status, 0) << tar.err;
    server.serve("/" + name + ".tar.gz", readFile(t.sub(name + ".tar.gz")));
    url = server.url("/" + name + ".tar.gz");
    // sha256sum prints 64 hex digits followed by the file name; only the digits belong in the
    // recipe.
    sha = testsupport::runProgram("/usr/bin/sha256sum", {t.sub(name + ".tar.gz")}).out.substr(0, 64);
  }

  // The recipe name is also the file name, so calling this again with a changed spec of the same
  // name replaces the earlier recipe. The version is fixed at 1.0, which is why the expected paths
  // end in "-1.0".
  std::string writeRecipe(const RecipeSpec& r) {
    const std::string path = t.sub("recipes/" + r.name + ".toml");
    std::string text = "name = " + q(r.name) + "\nversion = \"1.0\"\n\n[source]\nurl = " + q(url) + "\nsha256 = " + q(sha) +
                       "\npatches = " + qList(r.patches) + "\n\n[build]\ncommands = " + qList(r.build) +
                       "\nenv = " + qList(r.env) + "\n\n[package]\ncommands = " + qList(r.package) + "\n";
    writeFile(path, text);
    return path;
  }

  // The probes record outside the work tree, which isolation (on as root)
  // keeps read-only unless it is named writable.
  RunOptions options() const {
    RunOptions o;
    o.setEnv = {{"TMPDIR", t.sub("tmp")}, {"PKG_BUILD_WRITABLE", t.path()}};
    o.cwd = t.path();
    // A fixed umask makes the modes checked in the tests, 0755 for directories and 0644 for
    // patches, independent of the environment the tests run in.
    o.umask = 022;
    return o;
  }

  // The recipe is written anew on each call, so a test can change r between two builds. This
  // returns only when pkg has ended; tests that must signal pkg while it runs use Job instead.
  RunResult build(const RecipeSpec& r, const std::string& workDir, RunOptions o) {
    return testsupport::runPkg({"build", writeRecipe(r), "-w", workDir}, o);
  }
  RunResult build(const RecipeSpec& r, const std::string& workDir) { return build(r, workDir, options()); }

  // What a failed build prints on standard output: its first line, then the message.
  static std::string failedOut(const std::string& name, const std::string& cause) {
    // The outer "failed to build package: " is added here. The build stage uses the same words for
    // its own failures, so a cause from that stage makes the phrase appear twice in the expected
    // text.
    return "Building package " + name + "-1.0...\nfailed to build package: " + cause + "\n";
  }

  // The complete standard output of a successful build whose commands print nothing. Tests compare
  // it for equality, so one stray line from pkg or a command fails them.
  std::string ok(const std::string& name) const {
    return "Building package " + name + "-1.0...\nPackage " + name + "-1.0 built successfully\n";
  }

  testsupport::TempDir t;
  testsupport::HttpServer server;
  std::string url, sha;
  // Computed in the test process. pkg inherits the same processor affinity and so should arrive at
  // the same number, except where a test narrows the affinity for pkg alone.
  const std::string jobs = std::to_string(pkg::builder::jobCount());
  // The plainest source tree: one top directory, which becomes the directory the commands run in.
  const std::vector<Entry> oneTop = {{"pkg-1.0/"}, {"pkg-1.0/configure", "#!/bin/sh\n", 0755}, {"pkg-1.0/README", "r"}};
};

TEST_F(BuildE2E, WordsPlaceholdersAndEnvironmentReachTheCommand) {
  serveArchive("src", oneTop);
  writeProbe(t.sub("probe"), t.sub("out"));
  RecipeSpec r;
  // One command line with the cases for splitting and substitution: known placeholders alone and
  // inside a word, a shell variable, quotes, a backslash, and placeholder names in the wrong case.
  r.build = {"sh " + t.sub("probe") +
             " -j${jobs} DESTDIR=${pkgdir} ${srcdir}/fix.patch $HOME/bin \"a b\" back\\slash ${JOBS} ${Jobs} x${srcdir}y"};
  // Some of these entries compete with variables pkg sets itself. DESTDIR and PATH from the recipe
  // are expected to win, while MAKEFLAGS is expected to lose to pkg's own value.
  r.env = {"PKG_E2E_SHARED=from-recipe", "NOEQUALS", "MAKEFLAGS=-j999", "DESTDIR=/override/dest",
           "PATH=/recipe/bin", "CFLAGS=-O2 -pipe"};
  RunOptions o = options();
  o.setEnv.insert(o.setEnv.end(), {{"PKG_E2E_SHARED", "from-test"}, {"MAKEFLAGS", "-j77"}, {"PWD", "/pwd/of/pkg"}});
  const auto res = build(r, t.sub("work"), o);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("probe"));
  EXPECT_EQ(res.err, "");

  const std::string src = t.sub("work/sources/probe-1.0"), stage = t.sub("work/staging/probe-1.0");
  const auto p = readProbe(t.sub("out"));
  // No shell parses the command line. Quotes are ordinary characters, so "a b" arrives as two
  // words with a quote in each; $HOME and the backslash stay as written; and ${JOBS} and ${Jobs}
  // are left alone because placeholder names are case-sensitive.
  EXPECT_THAT(p.argv, ElementsAre("sh", t.sub("probe"), "-j" + jobs, "DESTDIR=" + stage, src + "/fix.patch",
                                  "$HOME/bin", "\"a", "b\"", "back\\slash", "${JOBS}", "${Jobs}", "x" + src + "y"));
  EXPECT_EQ(p.cwd, src + "/pkg-1.0");
  EXPECT_EQ(p.stdinTarget, "/dev/null");
  // The list is exact, so a descriptor leaked from pkg into the command would show up as an extra
  // number.
  EXPECT_THAT(p.fds, ElementsAre("0", "1", "2", "3"));

  EXPECT_EQ(p.var("DESTDIR"), "/override/dest");
  EXPECT_EQ(p.var("PKGDIR"), stage);
  EXPECT_EQ(p.var("PREFIX"), "/usr");
  EXPECT_EQ(p.var("MAKEFLAGS"), "-j" + jobs);
  EXPECT_EQ(p.var("PATH"), "/recipe/bin");  // "sh" itself was found on pkg's own PATH
  EXPECT_EQ(p.var("CFLAGS"), "-O2 -pipe");
  // PWD is handed on as pkg received it, although the command's real directory, checked above
  // through cwd, is a different one.
  EXPECT_EQ(p.var("PWD"), "/pwd/of/pkg");
  EXPECT_EQ(p.var("TMPDIR"), t.sub("tmp"));
  // One entry per name, each at the place of its last occurrence.
  auto count = [&](const std::string& prefix) {
    // rfind with position 0 can match only at the start of the entry, so "PATH=" does not count a
    // variable whose name merely ends in PATH.
    return std::count_if(p.env.begin(), p.env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  for (const char* n : {"DESTDIR=", "PKGDIR=", "PREFIX=", "MAKEFLAGS=", "PATH=", "PKG_E2E_SHARED="}) EXPECT_EQ(count(n), 1) << n;
  // A missing entry yields the end position, which is not less than any other, so an absent
  // left-hand side fails the comparison. Each right-hand entry below is the left-hand one of the
  // next line, except the last, DESTDIR, whose value was checked above.
  auto at = [&](const std::string& e) { return std::find(p.env.begin(), p.env.end(), e) - p.env.begin(); };
  EXPECT_LT(at("TMPDIR=" + t.sub("tmp")), at("PREFIX=/usr"));
  EXPECT_LT(at("PREFIX=/usr"), at("PKGDIR=" + stage));
  EXPECT_LT(at("PKGDIR=" + stage), at("PKG_E2E_SHARED=from-recipe"));
  EXPECT_LT(at("PKG_E2E_SHARED=from-recipe"), at("NOEQUALS"));
  EXPECT_LT(at("NOEQUALS"), at("DESTDIR=/override/dest"));
  // MAKEFLAGS comes after the recipe's entries, which is how pkg's job count replaces the recipe's
  // -j999.
  EXPECT_EQ(p.env.back(), "MAKEFLAGS=-j" + jobs);

  EXPECT_EQ(testsupport::listDir(t.sub("work")), (Words{"cache", "packages", "sources", "staging"}));
  EXPECT_EQ(testsupport::modeOf(t.sub("work/packages/probe-1.0")), S_IFDIR | 0755);
  EXPECT_TRUE(testsupport::listDir(t.sub("work/packages/probe-1.0")).empty());
}

TEST_F(BuildE2E, PlaceholderValuesWithBlanksStayInTheirWord) {
  serveArchive("src", oneTop);
  writeProbe(t.sub("probe"), t.sub("out"));
  // A sibling that a value split at its blank would name.
  writeFile(t.sub("my/keep"), "k");
  RecipeSpec r;
  // The work directory is called "my work". If values were put in before the line was split, the
  // rm command would receive the path of "my" as a word of its own and delete the sibling
  // directory with its keep file. Splitting first keeps each value inside its word.
  r.build = {"mkdir -p ${pkgdir}/usr/share/doc ${pkgdir}/usr/bin", "rm -rf ${pkgdir}/usr/share/doc",
             "sh " + t.sub("probe") + " ${pkgdir} x${srcdir}y -j${jobs}"};
  const auto res = build(r, t.sub("my work"));
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("probe"));
  const std::string stage = t.sub("my work/staging/probe-1.0");
  EXPECT_TRUE(exists(t.sub("my/keep")));
  EXPECT_TRUE(exists(stage + "/usr/bin"));
  EXPECT_FALSE(exists(stage + "/usr/share/doc"));
  EXPECT_THAT(readProbe(t.sub("out")).argv,
              ElementsAre("sh", t.sub("probe"), stage, "x" + t.sub("my work/sources/probe-1.0") + "y", "-j" + jobs));
}

TEST_F(BuildE2E, JobCountFollowsTheProcessorsAvailable) {
  serveArchive("src", oneTop);
  writeProbe(t.sub("probe"), t.sub("out"));
  RecipeSpec r;
  r.build = {t.sub("probe") + " -j${jobs}"};
  const std::string recipe = writeRecipe(r);
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  // Processor 0 may be outside the permitted set, for example in a container, so the lowest
  // permitted one is looked up. The loop ends because a running process has at least one.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  // taskset narrows the affinity and then becomes pkg, so the expected count is a literal 1
  // whatever the machine has. The fixture's jobs value does not apply here.
  auto res = testsupport::runProgram(
      "/usr/bin/taskset", {"-c", std::to_string(cpu), testsupport::pkgBinary(), "build", recipe, "-w", t.sub("work")},
      options());
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const auto p = readProbe(t.sub("out"));
  // The probe is started by its own path here, so the kernel puts the interpreter, /bin/sh, in
  // front of the script's path.
  EXPECT_THAT(p.argv, ElementsAre("/bin/sh", t.sub("probe"), "-j1"));
  EXPECT_EQ(p.var("MAKEFLAGS"), "-j1");
}

TEST_F(BuildE2E, CommandDirectoryChoice) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    Words patches;
    std::string want;  // below the source directory; "" for itself
  };
  writeFile(t.sub("patches/zz.patch"), "p");
  // The expected directory is the first one in byte order, with files skipped. In "mixed", doc
  // comes before src and the two files do not count. In "dotfirst", "." (0x2e) sorts before "0"
  // (0x30), so .hidden is chosen over 0dir. With no directory at all, the source directory itself
  // is used, even with a patch lying in it.
  const std::vector<Case> cases = {
      {"onetop", oneTop, {}, "pkg-1.0"},
      {"mixed", {{"Makefile", "m"}, {"configure", "c"}, {"src/"}, {"src/main.c", "x"}, {"doc/"}}, {}, "doc"},
      {"filesonly", {{"Makefile", "m"}, {"main.c", "x"}}, {t.sub("patches/zz.patch")}, ""},
      {"dotfirst", {{"0file", "x"}, {"0dir/"}, {"a/"}, {".hidden/"}}, {}, ".hidden"},
  };
  for (const auto& c : cases) {
    serveArchive(c.name, c.entries);
    writeProbe(t.sub("probe-" + c.name), t.sub("out-" + c.name));
    RecipeSpec r;
    // Giving each case its own recipe name keeps its archive, probe and source directory apart
    // from those of the other cases.
    r.name = c.name;
    r.patches = c.patches;
    r.build = {t.sub("probe-" + c.name)};
    const auto res = build(r, t.sub("work-" + c.name));
    ASSERT_EQ(res.status, 0) << c.name << "\n" << res.out << res.err;
    const std::string src = t.sub("work-" + c.name + "/sources/" + c.name + "-1.0");
    EXPECT_EQ(readProbe(t.sub("out-" + c.name)).cwd, c.want.empty() ? src : src + "/" + c.want) << c.name;
  }
}

TEST_F(BuildE2E, PatchesAreStagedUnderTheirBaseNames) {
  serveArchive("src", oneTop);
  // The source file is executable, yet the staged copy is expected to be 0644: the mode is not
  // carried over.
  writeFile(t.sub("patches/a/fix.patch"), "fix\n", 0755);
  writeFile(t.sub("rel/other.diff"), "other\n");
  RecipeSpec r;
  r.patches = {t.sub("patches/a/fix.patch"), "rel/other.diff"};  // relative to pkg's directory
  // The copying is done by a build command, which succeeds only if both patches are in place
  // before the first command runs.
  r.build = {"cp ${srcdir}/fix.patch ${srcdir}/other.diff ${pkgdir}/"};
  const auto res = build(r, t.sub("work"));
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const std::string src = t.sub("work/sources/probe-1.0");
  EXPECT_EQ(testsupport::listDir(src), (Words{"fix.patch", "other.diff", "pkg-1.0"}));
  EXPECT_EQ(testsupport::modeOf(src + "/fix.patch"), S_IFREG | 0644);
  EXPECT_EQ(readFile(t.sub("work/staging/probe-1.0/fix.patch")), "fix\n");
  EXPECT_EQ(readFile(t.sub("work/staging/probe-1.0/other.diff")), "other\n");
}

TEST_F(BuildE2E, PatchFailuresStopBeforeAnyCommand) {
  serveArchive("src", oneTop);
  writeFile(t.sub("patches/ok.patch"), "ok");
  // A patch is staged under its base name beside the unpacked tree, so this one would land on the
  // directory pkg-1.0 and cannot be opened for writing.
  writeFile(t.sub("patches/pkg-1.0"), "named like the archive's top directory");
  struct Case {
    Words patches;
    std::string cause;
  };
  const std::string src = t.sub("work/sources/probe-1.0");
  const std::vector<Case> cases = {
      {{t.sub("patches/pkg-1.0")}, "failed to apply patch " + t.sub("patches/pkg-1.0") +
                                        ": failed to copy patch file: open " + src + "/pkg-1.0: is a directory"},
      {{t.sub("patches/ok.patch"), "missing.patch"},
       "failed to apply patch missing.patch: failed to copy patch file: open missing.patch: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Unpacking over an existing source tree is refused, so the tree of the previous case has to
    // go first. On the first pass there is nothing to remove, and that must count as success too.
    ASSERT_TRUE(base::removeAll(t.sub("work/sources")).ok());
    RecipeSpec r;
    r.patches = c.patches;
    r.build = {"touch " + t.sub("ran")};
    const auto res = build(r, t.sub("work"));
    EXPECT_EQ(res.status, 1);
    const std::string msg = "failed to build package: failed to apply patches: " + c.cause;
    // The message goes to both streams: on standard output after the progress line, and on
    // standard error after "Error: ". Only the beginning of standard error is checked.
    EXPECT_EQ(res.out, "Building package probe-1.0...\n" + msg + "\n");
    EXPECT_THAT(res.err, StartsWith("Error: " + msg + "\n"));
    EXPECT_FALSE(exists(t.sub("ran")));
  }
  EXPECT_TRUE(exists(src + "/ok.patch"));  // staged before the failure, and left there
}

TEST_F(BuildE2E, EmptyCommandsAreNumberedAndTheFirstFailureStops) {
  serveArchive("src", oneTop);
  writeFile(t.sub("exit2.sh"), "exit 2\n");
  // The shell kills itself, so the command ends by a signal and not with an exit status. The sleep
  // keeps the script from ending normally before the signal takes effect.
  writeFile(t.sub("kill.sh"), "kill -KILL $$\nsleep 5\n");
  RecipeSpec r;
  // The three blank commands do nothing but keep their numbers, so the failing one is reported as
  // command 4. The touch after it must not run.
  r.build = {"", "   ", "\t", "/bin/sh " + t.sub("exit2.sh"), "touch " + t.sub("after")};
  auto res = build(r, t.sub("work1"));
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, failedOut("probe", "failed to build package: build command 4 failed: exit status 2"));
  EXPECT_FALSE(exists(t.sub("after")));

  r.build = {"touch " + t.sub("built")};
  // Numbering starts again at 1 for the package stage: the blank command is 1 and the killed one
  // is 2.
  r.package = {" ", "/bin/sh " + t.sub("kill.sh"), "touch " + t.sub("after")};
  res = build(r, t.sub("work2"));
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, failedOut("probe", "failed to package files: package command 2 failed: signal: killed"));
  EXPECT_TRUE(exists(t.sub("built")));
  EXPECT_FALSE(exists(t.sub("after")));
}

TEST_F(BuildE2E, ProgramsFoundThroughRelativePathElementsAreRefused) {
  serveArchive("src", oneTop);
  writeProbe(t.sub("bin/tool"), t.sub("out-bin"));
  writeProbe(t.sub("cwd/tool"), t.sub("out-cwd"));
  RecipeSpec r;
  r.build = {"tool"};
  struct Case {
    std::string cwd, path;
  };
  // Three ways to reach the current directory through PATH: ".", an empty element, and a relative
  // name. A usable tool sits in the absolute directory that follows, so the cases also show that
  // the search ends with a refusal and does not move on to the next element.
  const std::vector<Case> cases = {
      {t.sub("cwd"), ".:" + t.sub("bin")},
      {t.sub("cwd"), ":" + t.sub("bin")},
      {t.path(), "cwd:" + t.sub("bin")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& path = cases[i].path;
    RunOptions o = options();
    o.cwd = cases[i].cwd;
    o.setEnv.push_back({"PATH", path});
    const auto res = build(r, t.sub("work-" + std::to_string(i)), o);
    EXPECT_EQ(res.out, failedOut("probe", "failed to build package: build command 1 failed: exec: \"tool\": cannot run "
                                          "executable found relative to current directory"))
        << path;
  }
  EXPECT_FALSE(exists(t.sub("out-cwd")));
  EXPECT_FALSE(exists(t.sub("out-bin")));

  // With the absolute directory first, the tool is found before "." matters, so a relative element
  // later in PATH does no harm.
  RunOptions o = options();
  o.cwd = t.sub("cwd");
  o.setEnv.push_back({"PATH", t.sub("bin") + ":."});
  const auto res = build(r, t.sub("work-abs"), o);
  EXPECT_EQ(res.out, ok("probe"));
  EXPECT_TRUE(exists(t.sub("out-bin/fds")));
  EXPECT_FALSE(exists(t.sub("out-cwd")));
}

TEST_F(BuildE2E, DotSlashRunsTheFileInTheCommandDirectory) {
  std::vector<Entry> entries = oneTop;
  // The program exists twice, here in the archive and below in pkg's own directory. Each copy
  // leaves a different file, which tells whether "./" was resolved against the command's directory
  // or pkg's.
  entries.push_back({"pkg-1.0/prog", "#!/bin/sh\necho \"$@\" > '" + t.sub("from-archive") + "'\n", 0755});
  serveArchive("src", entries);
  writeFile(t.sub("prog"), "#!/bin/sh\ntouch '" + t.sub("from-cwd") + "'\n", 0755);
  RecipeSpec r;
  r.build = {"./prog one ${jobs}"};
  const auto res = build(r, t.sub("work"));
  EXPECT_EQ(res.out, ok("probe")) << res.err;
  EXPECT_EQ(readFile(t.sub("from-archive")), "one " + jobs + "\n");
  EXPECT_FALSE(exists(t.sub("from-cwd")));
}

TEST_F(BuildE2E, BadProgramsGetTheSystemsReason) {
  std::vector<Entry> entries = oneTop;
  entries.push_back({"pkg-1.0/plain", "#!/bin/sh\n", 0644});
  entries.push_back({"pkg-1.0/data.bin", "just text, no interpreter line\n", 0755});
  serveArchive("src", entries);
  struct Case {
    std::string command, cause;
  };
  // The "%" stands for the case number, which is not known until the loop runs, because each case
  // builds in its own work directory.
  const std::string src = t.sub("work-%/sources/probe-1.0");
  // A name without a slash is searched for on PATH, while one with a slash goes straight to exec
  // and gets the system's error. The last case is executable but has no "#!" line: a shell would
  // run it as a script, whereas here exec's format error is reported.
  const std::vector<Case> cases = {
      {"no-such-tool-anywhere --help", "exec: \"no-such-tool-anywhere\": executable file not found in $PATH"},
      {"./missing", "fork/exec ./missing: no such file or directory"},
      {"${srcdir}", "fork/exec " + src + ": permission denied"},
      {"./plain", "fork/exec ./plain: permission denied"},
      {"./data.bin", "fork/exec ./data.bin: exec format error"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string work = "work-" + std::to_string(i);
    RecipeSpec r;
    r.build = {cases[i].command};
    const auto res = build(r, t.sub(work));
    std::string cause = cases[i].cause;
    // Only the ${srcdir} case contains the marker. The 6 is the length of "work-%", so for case 2
    // it becomes "work-2".
    if (auto pct = cause.find("work-%"); pct != std::string::npos) cause.replace(pct, 6, work);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, failedOut("probe", "failed to build package: build command 1 failed: " + cause));
  }
}

TEST_F(BuildE2E, RelativeWorkDirectoryStillStagesIntoTheStagingDirectory) {
  serveArchive("src", oneTop);
  // The extra script lines write through both routes to the staging directory: the DESTDIR
  // variable and the second argument, which is ${pkgdir}.
  writeProbe(t.sub("probe"), t.sub("out"), "echo installed > \"$DESTDIR/by-env\"\necho x > \"$2/by-arg\"");
  RecipeSpec r;
  r.build = {t.sub("probe") + " ${srcdir} ${pkgdir}"};
  // The relative path is meant from pkg's directory, but the command runs inside the unpacked
  // tree. Unless pkg makes the paths absolute first, the command would look for them below
  // pkg-1.0.
  const auto res = build(r, "rel/work");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  const std::string src = t.sub("rel/work/sources/probe-1.0"), stage = t.sub("rel/work/staging/probe-1.0");
  const auto p = readProbe(t.sub("out"));
  EXPECT_EQ(p.cwd, src + "/pkg-1.0");
  EXPECT_THAT(p.argv, ElementsAre("/bin/sh", t.sub("probe"), src, stage));
  EXPECT_EQ(p.var("DESTDIR"), stage);
  EXPECT_EQ(p.var("PKGDIR"), stage);
  EXPECT_EQ(readFile(stage + "/by-env"), "installed\n");
  EXPECT_EQ(readFile(stage + "/by-arg"), "x\n");
  EXPECT_TRUE(testsupport::listDir(t.sub("rel/work/packages/probe-1.0")).empty());
}

TEST_F(BuildE2E, WorkDirectoryThatIsAFileFailsTheFirstStage) {
  serveArchive("src", oneTop);
  writeFile(t.sub("file"), "x");
  RecipeSpec r;
  r.build = {"touch " + t.sub("ran")};
  const auto res = build(r, t.sub("file"));
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, failedOut("probe", "failed to prepare directories: failed to create directory " +
                                            t.sub("file/sources/probe-1.0") + ": mkdir " + t.sub("file") +
                                            ": not a directory"));
  // Directories are prepared before the download, so a bad work directory costs no request.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(exists(t.sub("ran")));
}

TEST_F(BuildE2E, SecondBuildInTheSameWorkDirectoryRefusesToUnpackAgain) {
  serveArchive("src", oneTop);
  RecipeSpec r;
  r.build = {"touch ${pkgdir}/first"};
  ASSERT_EQ(build(r, t.sub("work")).out, ok("probe"));
  EXPECT_EQ(server.requestCount(), 1u);

  r.build = {"touch " + t.sub("second-ran")};
  // The sources of the first build are still there, and that alone makes this build fail. The
  // tests that build again in one work directory remove work/sources first.
  const auto res = build(r, t.sub("work"));
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.out, StartsWith("Building package probe-1.0...\nfailed to build package: failed to download and "
                                  "extract source: "));
  EXPECT_THAT(res.out, HasSubstr("file already exists: "));
  EXPECT_EQ(server.requestCount(), 1u);  // the cached copy served
  EXPECT_FALSE(exists(t.sub("second-ran")));
  // Emptying the staging directory comes after unpacking, so a build that fails at unpacking
  // leaves the previous result in place.
  EXPECT_TRUE(exists(t.sub("work/staging/probe-1.0/first")));
}

TEST_F(BuildE2E, RebuildStartsFromAnEmptyStagingDirectory) {
  serveArchive("src", oneTop);
  writeFile(t.sub("outside/dir/keep"), "k");
  writeFile(t.sub("outside/file"), "f");
  const std::string stage = t.sub("work/staging/probe-1.0");
  RecipeSpec r;
  // What an emptying pass may trip over: a hidden file, links to a directory and to a file, a link
  // deep in the tree, and a directory with mode 0, which a user other than root can neither list
  // nor empty until its mode is changed.
  r.build = {"mkdir -p ${pkgdir}/usr/lib ${pkgdir}/deep/a/b/c", "touch ${pkgdir}/usr/lib/libold.a ${pkgdir}/.hidden",
             "ln -s " + t.sub("outside/dir") + " ${pkgdir}/dirlink", "ln -s " + t.sub("outside/file") + " ${pkgdir}/filelink",
             "ln -s " + t.sub("outside/dir") + " ${pkgdir}/deep/a/b/c/inner", "chmod 0 ${pkgdir}/deep/a/b"};
  ASSERT_EQ(build(r, t.sub("work")).out, ok("probe"));
  ASSERT_TRUE(exists(stage + "/usr/lib/libold.a"));

  // The same name and version again, from a fresh unpacking.
  ASSERT_TRUE(base::removeAll(t.sub("work/sources")).ok());
  // The probe records what find sees as the first command starts. Just the staging directory's own
  // path means it was empty by then.
  writeProbe(t.sub("probe"), t.sub("out"), "/usr/bin/find \"$1\" > \"$o/staged\"");
  // mkdir without -p fails if usr is still there from the first build, so this command checks the
  // emptying as well.
  r.build = {"sh " + t.sub("probe") + " ${pkgdir}", "mkdir ${pkgdir}/usr", "touch ${pkgdir}/usr/new"};
  const auto res = build(r, t.sub("work"));
  ASSERT_EQ(res.out, ok("probe")) << res.err;
  EXPECT_EQ(readFile(t.sub("out/staged")), stage + "\n");
  EXPECT_EQ(testsupport::listDir(stage), Words{"usr"});
  EXPECT_EQ(testsupport::listDir(stage + "/usr"), Words{"new"});
  // Links were removed as links: what they pointed at is untouched.
  EXPECT_EQ(readFile(t.sub("outside/dir/keep")), "k");
  EXPECT_EQ(readFile(t.sub("outside/file")), "f");

  // A staging directory that is itself a link is refused, not emptied.
  ASSERT_TRUE(base::removeAll(t.sub("work/sources")).ok());
  // The real directory is replaced by a link to one outside the work tree. Following it would
  // delete outside/dir/keep.
  ASSERT_TRUE(base::removeAll(stage).ok());
  ASSERT_EQ(::symlink(t.sub("outside/dir").c_str(), stage.c_str()), 0);
  r.build = {"touch " + t.sub("ran")};
  const auto linked = build(r, t.sub("work"));
  EXPECT_EQ(linked.status, 1);
  // The reason is the text of ELOOP, the error open gives when it is told not to follow a link and
  // the path ends in one.
  EXPECT_EQ(linked.out, failedOut("probe", "failed to build package: failed to empty staging directory " + stage +
                                               ": open " + stage + ": too many levels of symbolic links"));
  EXPECT_EQ(readFile(t.sub("outside/dir/keep")), "k");
  EXPECT_FALSE(exists(t.sub("ran")));
}

// pkg started the way a shell starts a job, but left running: its output
// goes to files, the stop signals are at their default unless listed in
// ignored (as nohup leaves SIGHUP).
class Job {
 public:
  // Arguments and environment are put together before the fork, which leaves the child little to
  // do but system calls until it becomes pkg.
  Job(const Words& args, const testsupport::TempDir& t, const std::vector<int>& ignored = {})
      : out_(t.sub("job.out")), err_(t.sub("job.err")) {
    Words argStore = {testsupport::pkgBinary()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // The two settings go in first and the inherited entries of the same names are skipped below,
    // so each appears once and the test's value is the one in force.
    Words envStore = {"TMPDIR=" + t.sub("tmp"), "PKG_BUILD_WRITABLE=" + t.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("PKG_BUILD_WRITABLE=", 0) != 0) envStore.push_back(entry);
    }
    // Pointers are taken only once both stores are complete: a later push_back could move the
    // strings and leave the pointers dangling. execve needs a null pointer at the end of each
    // array.
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 126 marks a failed setup and 127 a failed exec. Neither is a status the tests expect, so
      // such a failure is not mistaken for pkg's own result.
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      // An ignored signal stays ignored across exec, so pkg would inherit whatever the test runner
      // had set. Setting each one explicitly makes the starting state the same everywhere.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const bool ignore = std::find(ignored.begin(), ignored.end(), sig) != ignored.end();
        ::signal(sig, ignore ? SIG_IGN : SIG_DFL);
      }
      // The signal mask also survives exec. A stop signal blocked in the test process would
      // otherwise never be delivered to pkg.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(t.path().c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Job() {
    // A negative status_ means wait() has not collected the process, so it is killed and reaped
    // here. The check on pid_ matters because kill with -1, the value after a failed fork, would
    // signal every process the user may signal.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 after 60 seconds (the job is then killed).
  int wait() {
    for (int i = 0; i < 6000; ++i) {
      int ws = 0;
      // Death by a signal is given as 1000 plus its number, so it differs from an exit status: pkg
      // exiting with 143 after SIGTERM gives 143, while pkg killed by SIGTERM gives 1015.
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) return status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // status_ stays at -1, which is what tells the destructor to do the killing.
    return -1;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

bool waitForFile(const std::string& path) {
  // Looks every 10 milliseconds for up to 60 seconds. The final check lets the caller tell a file
  // that arrived from a timeout.
  for (int i = 0; i < 6000 && !exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return exists(path);
}

// Gone, or dead and waiting for whoever inherited it to collect it.
bool ended(pid_t pid) {
  // Up to 10 seconds of polling, since a process may need a moment to die after pkg itself has
  // exited.
  for (int i = 0; i < 1000; ++i) {
    std::string stat;
    if (auto r = base::readFile("/proc/" + std::to_string(pid) + "/stat"); r) stat = *r;
    // The program name in /proc/<pid>/stat stands in parentheses and may contain ")" itself, so
    // the last one is used. In "123 (sh) Z 1", the three characters after it are " Z ", a zombie.
    // An unreadable file leaves stat empty, which counts as gone.
    const size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// stol throws when the file holds no number, so callers first make sure that the file has been
// written.
pid_t pidIn(const std::string& file) { return static_cast<pid_t>(std::stol(readFile(file))); }

TEST_F(BuildE2E, StopSignalsReachTheRunningCommandAndEndTheBuild) {
  serveArchive("src", oneTop);
  // The command and, below it, a program it waits for; both record their
  // process numbers, the inner one last, just before it starts sleeping.
  writeFile(t.sub("long.sh"),
            "echo $$ > \"$1/command\"\n"
            "sh -c 'echo $$ > \"$1/inner.tmp\"; mv \"$1/inner.tmp\" \"$1/inner\"; exec sleep 60' sh \"$1\"\n"
            "touch \"$1/survived\"\n");
  struct Case {
    int sig;
    std::string description;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGHUP, "hangup"}}) {
    const std::string d = t.sub("sig" + std::to_string(c.sig));
    ASSERT_TRUE(base::mkdirAll(d, 0755).ok());
    RecipeSpec r;
    r.build = {"sh " + t.sub("long.sh") + " " + d, "touch " + d + "/next"};
    Job job({"build", writeRecipe(r), "-w", d + "/work"}, t);
    // The inner program writes its number to a temporary file and renames it, so once this file
    // exists its content is complete. The outer shell's number was written before it.
    ASSERT_TRUE(waitForFile(d + "/inner")) << job.out() << job.err();
    ASSERT_EQ(::kill(job.pid(), c.sig), 0);
    // pkg exits by itself with 128 plus the signal number: 143, 130 and 129 for the three cases.
    EXPECT_EQ(job.wait(), 128 + c.sig) << c.description;
    const std::string msg = "failed to build package: failed to build package: build command 1 failed: signal: " +
                            c.description;
    EXPECT_EQ(job.out(), "Building package probe-1.0...\n" + msg + "\n");
    EXPECT_THAT(job.err(), StartsWith("Error: " + msg + "\n"));
    EXPECT_TRUE(ended(pidIn(d + "/command"))) << c.description;
    // pkg did not start this process itself; the command did. Its end shows that the signal
    // reaches what the command started and not just the command.
    EXPECT_TRUE(ended(pidIn(d + "/inner"))) << c.description;
    EXPECT_FALSE(exists(d + "/survived"));
    EXPECT_FALSE(exists(d + "/next"));
  }
}

TEST_F(BuildE2E, ASignalBetweenCommandsStartsNoFurtherCommand) {
  serveArchive("src", oneTop);
  // A command that stops pkg (its parent) and itself ends well: the signal
  // passed back to it is ignored.
  const auto stopParent = [&](const std::string& sig) {
    // The trap comes first in the script, so the command is already ignoring the signal when it
    // sends it to pkg. It then exits with 0, which leaves the signal as the only reason for the
    // build to stop.
    writeFile(t.sub("stop-" + sig + ".sh"), "trap '' " + sig + "\nkill -" + sig + " $PPID\n");
    return "sh " + t.sub("stop-" + sig + ".sh");
  };
  struct Case {
    Words build, package;
    int sig;
    std::string cause;
  };
  // The first case stops between two build commands, so command 3 is the one not started. In the
  // second the signal comes during the last build command, and the first package command is the
  // one held back.
  const std::vector<Case> cases = {
      {{"true", stopParent("TERM"), "touch ${pkgdir}/ran"},
       {"touch ${pkgdir}/ran"},
       SIGTERM,
       "failed to build package: build command 3 not started: interrupted by signal: terminated"},
      {{stopParent("HUP")},
       {"touch ${pkgdir}/ran"},
       SIGHUP,
       "failed to package files: package command 1 not started: interrupted by signal: hangup"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    RecipeSpec r;
    r.build = cases[i].build;
    r.package = cases[i].package;
    const std::string work = t.sub("work" + std::to_string(i));
    Job job({"build", writeRecipe(r), "-w", work}, t);
    // The exit status names the signal although every command that ran succeeded.
    EXPECT_EQ(job.wait(), 128 + cases[i].sig) << job.out() << job.err();
    EXPECT_EQ(job.out(), failedOut("probe", cases[i].cause));
    EXPECT_FALSE(exists(work + "/staging/probe-1.0/ran"));
  }
}

TEST_F(BuildE2E, ASignalIgnoredAtStartStaysIgnored) {
  serveArchive("src", oneTop);
  // As under nohup: a hangup sent to pkg and to the command's group changes nothing.
  RecipeSpec r;
  // The first kill goes to pkg and the second, with process number 0, to the command's own process
  // group, so both must have kept the signal ignored for the next command to run.
  writeFile(t.sub("hangup.sh"), "kill -HUP $PPID\nkill -HUP 0\n");
  r.build = {"sh " + t.sub("hangup.sh"), "touch ${pkgdir}/ran"};
  Job job({"build", writeRecipe(r), "-w", t.sub("work")}, t, {SIGHUP});
  EXPECT_EQ(job.wait(), 0) << job.out() << job.err();
  EXPECT_EQ(job.out(), ok("probe"));
  EXPECT_TRUE(exists(t.sub("work/staging/probe-1.0/ran")));
}

// pkg in the foreground of a terminal of its own that stops background
// writers (tostop): what it and its commands print, as the terminal shows it.
// Once the output holds trigger, keys are typed.
std::string onTerminal(const Words& args, const testsupport::TempDir& t, int* status, const std::string& trigger = "",
                       const std::string& keys = "") {
  // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal. O_CLOEXEC
  // closes the master side in pkg, leaving the test as its holder.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // *status is left as it was, and the callers start it at -1, so their status check fails and
  // prints this text.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no terminal";
  const std::string slave = ::ptsname(master);
  Words argStore = {testsupport::pkgBinary()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork and kept in a variable because putenv stores the pointer itself, not a
  // copy.
  const std::string tmp = "TMPDIR=" + t.sub("tmp");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The child leads a new session with no terminal yet, and on Linux the first terminal such a
    // process opens becomes its controlling one.
    const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0) ::_exit(126);
    // With this flag, output from a background process group raises SIGTTOU, which stops the
    // writer by default. Without it, background output would pass and the test would prove less.
    tio.c_lflag |= TOSTOP;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) ::_exit(126);
    for (int i = 0; i < 3; ++i) ::dup2(fd, i);
    // An ignored SIGTTIN or SIGTTOU inherited from the test runner would hide exactly the stops
    // these tests look for.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_DFL);
    if (::chdir(t.path().c_str()) != 0) ::_exit(126);
    ::putenv(const_cast<char*>(tmp.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string seen;
  bool typed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      seen += "[timed out]";
      break;
    }
    // The 100 millisecond limit brings the loop back to the deadline check even when nothing is
    // printed.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux, reading the master fails once the last process holding the other side has closed
    // it, so this is the normal way out of the loop.
    if (n <= 0) break;  // every holder of the terminal is gone
    seen.append(buf, static_cast<size_t>(n));
    // The search covers all output so far because the trigger may arrive split over two reads.
    // typed keeps the keys from being sent again while the trigger stays in the text.
    if (!trigger.empty() && seen.find(trigger) != std::string::npos && !typed) {
      typed = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
  }
  // pkg is collected after a timeout too. The status is coded as in Job::wait, with death by a
  // signal as 1000 plus its number.
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  ::close(master);
  return seen;
}

TEST_F(BuildE2E, CommandsThatTouchTheTerminalAreNotStopped) {
  serveArchive("src", oneTop);
  // Output, a change of the terminal's modes and a read from it, from a
  // process group that is not the terminal's foreground one.
  writeFile(t.sub("tty.sh"),
            "echo printed\n"
            "stty -echo < /dev/tty && echo modes-set\n"
            "if read x < /dev/tty; then echo read-something; else echo read-failed; fi\n");
  RecipeSpec r;
  r.build = {"sh " + t.sub("tty.sh")};
  int status = -1;
  const std::string seen = onTerminal({"build", writeRecipe(r), "-w", t.sub("work")}, t, &status);
  EXPECT_EQ(status, 0) << seen;
  // The terminal turns each newline into "\r\n". "read-failed" is the wanted outcome: the command
  // gets an error from the terminal and goes on, where a stopped command would hang the build
  // until the timeout.
  EXPECT_EQ(seen, "Building package probe-1.0...\r\nprinted\r\nmodes-set\r\nread-failed\r\n"
                 "Package probe-1.0 built successfully\r\n");
}

TEST_F(BuildE2E, CtrlCOnTheTerminalStopsTheCommandOnce) {
  serveArchive("src", oneTop);
  // The interrupt key signals the terminal's foreground group, pkg's; the
  // command hears of it from pkg alone, so its trap runs once.
  writeFile(t.sub("wait.sh"), "n=0\ntrap 'n=$((n+1)); echo trapped $n' INT\necho ready\n"
            "while [ $n = 0 ]; do sleep 0.05; done\nsleep 0.3\nexit 3\n");
  RecipeSpec r;
  r.build = {"sh " + t.sub("wait.sh"), "touch " + t.sub("next")};
  int status = -1;
  // The byte 0x03 is what Ctrl-C sends. It is typed after "ready", which the script prints once
  // its trap is set, so the interrupt cannot come too early.
  const std::string seen = onTerminal({"build", writeRecipe(r), "-w", t.sub("work")}, t, &status, "ready\r\n", "\x03");
  // 130 is 128 plus SIGINT's number 2. The command handled the signal and left with 3, so the
  // message names status 3 while pkg's own status still reports the interrupt.
  EXPECT_EQ(status, 130) << seen;
  const std::string msg = "failed to build package: failed to build package: build command 1 failed: exit status 3";
  // "^C" is the terminal echoing the key. The script sleeps on after its first trap, so a second
  // delivery would print "trapped 2" and break this match.
  EXPECT_THAT(seen, StartsWith("Building package probe-1.0...\r\nready\r\n^Ctrapped 1\r\nError: " + msg + "\r\n"));
  EXPECT_THAT(seen, testing::EndsWith("\r\n" + msg + "\r\n"));
  EXPECT_FALSE(exists(t.sub("next")));
}

class BuildOutput : public BuildE2E {
 protected:
  // The base SetUp has to come first because it creates the directory TMPDIR points at.
  void SetUp() override {
    BuildE2E::SetUp();
    serveArchive("src", oneTop);
    writeFile(t.sub("say.sh"), "echo \"out $1\"\necho \"err $1\" >&2\n");
  }
  // Three commands over two stages, each printing one line to each stream. With fail set, "false"
  // becomes package command 2, so the failure comes after all the output.
  RecipeSpec recipe(bool fail) {
    RecipeSpec r;
    r.build = {"/bin/sh " + t.sub("say.sh") + " one", "/bin/sh " + t.sub("say.sh") + " two"};
    r.package = {"/bin/sh " + t.sub("say.sh") + " three"};
    if (fail) r.package.push_back("false");
    return r;
  }
};

TEST_F(BuildOutput, ChildOutputSitsBetweenTheProgressLines) {
  RunOptions o = options();
  // Both streams end up in res.out here, so the comparison checks the order in which pkg and its
  // commands wrote, not just what they wrote.
  o.mergeOutput = true;
  auto res = build(recipe(false), t.sub("w1"), o);
  EXPECT_EQ(res.out,
            "Building package probe-1.0...\nout one\nerr one\nout two\nerr two\nout three\nerr three\n"
            "Package probe-1.0 built successfully\n");

  // The same build with the streams apart shows that each command's standard error stays on
  // standard error.
  res = build(recipe(false), t.sub("w2"));
  EXPECT_EQ(res.out, "Building package probe-1.0...\nout one\nout two\nout three\nPackage probe-1.0 built successfully\n");
  EXPECT_EQ(res.err, "err one\nerr two\nerr three\n");

  const std::string msg = "failed to build package: failed to package files: package command 2 failed: exit status 1";
  res = build(recipe(true), t.sub("w3"), o);
  // Only the start and the end are compared: the "Error: " line follows the last command's output,
  // and the plain message closes the output.
  EXPECT_THAT(res.out, StartsWith("Building package probe-1.0...\nout one\nerr one\nout two\nerr two\nout three\nerr "
                                  "three\nError: " + msg + "\n"));
  EXPECT_THAT(res.out, testing::EndsWith("\n" + msg + "\n"));
}

TEST_F(BuildOutput, StandardOutputAsAFile) {
  const std::string recipe1 = writeRecipe(recipe(false));
  // With sh -c, the words after the script become $0, $1 and so on: pkg, the recipe, the work
  // directory and the log. exec replaces the shell, so the status is pkg's own.
  const auto res = testsupport::runProgram(
      "/bin/sh", {"-c", "exec \"$0\" build \"$1\" -w \"$2\" > \"$3\" 2>&1", testsupport::pkgBinary(), recipe1,
                  t.sub("w"), t.sub("log")},
      options());
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  // Both streams share one open file and its position, so the log keeps the order of the writes. A
  // progress line still held in a buffer while a command prints would appear too late here.
  EXPECT_EQ(readFile(t.sub("log")),
            "Building package probe-1.0...\nout one\nerr one\nout two\nerr two\nout three\nerr three\n"
            "Package probe-1.0 built successfully\n");
}

}  // namespace

// The completion scripts inside the real shells: bash (with and without the
// bash-completion package), fish and zsh complete pkg command lines through
// the built binary, and apply each directive bit that a stand-in program
// answers with.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/files.h"
#include "support/run.h"

namespace {

using testsupport::RunOptions;
using testsupport::runPkg;
using testsupport::runProgram;
using testsupport::writeFile;

// Sourced ahead of the script in the rounds where modes() gives true.
const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Cuts at the last slash: "/a/b/pkg" gives "/a/b". Without a slash, rfind returns npos and the
// text comes back whole.
std::string dirOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

// A final line break adds no extra element, but an empty line before it is kept: "install\n\n"
// gives "install" and "". stubArgs needs this to see an empty last argument.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Works on its own copy and sorts by byte value, so "--help" comes before "-h" because '-' is
// lower than 'h'.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The brackets keep word borders and empty words visible: {"a", ""} becomes "<a><>", and {"a b"}
// cannot be mistaken for {"a", "b"}. Two lists are compared through this text, which also makes a
// failure readable.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "<" + x + ">";
  return s;
}

// A work folder with a few files to complete, the scripts written by the
// built pkg, and a stand-in "pkg" that answers with the file named by
// STUB_REPLY and records its arguments in STUB_ARGS.
class ShellFixture : public ::testing::Test {
 protected:
  // The names are chosen for the directive tests: one file for each of three extensions, and two
  // directories of which beta holds just the directory inner. Adding a file here changes the
  // expected lists in the bash, fish and zsh tests.
  void SetUp() override {
    writeFile(tmp_.sub("work/alpha.pkg"), "");
    writeFile(tmp_.sub("work/notes.txt"), "");
    writeFile(tmp_.sub("work/readme.md"), "");
    writeFile(tmp_.sub("work/beta/inner/x"), "");
    writeFile(tmp_.sub("work/gamma/y"), "");
    // Writes one argument per line and starts the file afresh on each call, so STUB_ARGS holds the
    // latest request only. The exit status is 0 unless STUB_STATUS says otherwise.
    writeFile(tmp_.sub("stub/pkg"),
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" >\"$STUB_ARGS\"\n"
              "cat \"$STUB_REPLY\"\n"
              "exit \"${STUB_STATUS:-0}\"\n",
              0755);
    for (const std::string shell : {"bash", "zsh", "fish"}) {
      for (bool noDesc : {false, true}) {
        std::vector<std::string> args = {"completion", shell};
        if (noDesc) args.push_back("--no-descriptions");
        auto r = runPkg(args);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // script that was not written.
        ASSERT_EQ(r.status, 0) << r.err;
        writeFile(script(shell, noDesc), r.out);
      }
    }
  }

  // Used both to write the scripts in SetUp and to find them later, so the two agree:
  // script("bash", true) ends in "scripts/bash-nodesc".
  std::string script(const std::string& shell, bool noDesc = false) const {
    return tmp_.sub(std::string("scripts/") + shell + (noDesc ? "-nodesc" : ""));
  }

  // The built pkg (or the stand-in) first on PATH, nothing of the test's
  // own completion settings, the work folder as current directory.
  RunOptions options(bool stub, const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    RunOptions o;
    const char* path = std::getenv("PATH");
    const std::string first = stub ? tmp_.sub("stub") : dirOf(testsupport::pkgBinary());
    // HOME and TMPDIR point into the test's folder, which keeps the user's shell settings out and
    // any temporary files in. The rest of PATH stays, since the shells, sed and cat are needed.
    o.setEnv = {{"PATH", first + ":" + (path ? path : "/usr/bin:/bin")},
                {"STUB_REPLY", tmp_.sub("reply")},
                {"STUB_ARGS", tmp_.sub("args")},
                {"TMPDIR", tmp_.path()},
                {"HOME", tmp_.path()},
                {"TERM", "xterm"}};
    // Carries what a single run needs, such as SCRIPT for the file to source.
    o.setEnv.insert(o.setEnv.end(), extra.begin(), extra.end());
    // BASH_COMP_DEBUG_FILE is removed here, yet DebugLinesGoToTheDebugFile sets it through extra.
    // That works only if runProgram removes variables before it sets the others.
    o.unsetEnv = {"PKG_COMPLETION_DESCRIPTIONS", "CLI_COMPLETION_DESCRIPTIONS", "BASH_COMP_DEBUG_FILE", "COMP_TYPE",
                  "COMP_WORDBREAKS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZDOTDIR"};
    // File name completion is relative to the current directory, so the expected lists are the
    // contents of this folder.
    o.cwd = tmp_.sub("work");
    o.timeoutSeconds = 60;
    return o;
  }

  // Starts shell on a pseudo-terminal, has it run setup, types line, a tab
  // and then `after`, and returns what the screen shows once `until`
  // appears (or after some seconds).
  std::string onTerminal(const std::vector<std::string>& shell, const std::string& setup, const std::string& line,
                         const std::string& after, const std::string& until, RunOptions opts) const {
    // The four texts travel as environment variables, so blanks and quotes in them need no
    // escaping. opts was passed by value, so the caller's copy stays as it was.
    for (auto kv : std::vector<std::pair<std::string, std::string>>{
             {"SETUP", setup}, {"LINE", line}, {"AFTER", after}, {"UNTIL", until}}) {
      opts.setEnv.push_back(kv);
    }
    // The driver comes first and the shell's own command line follows it as arguments.
    std::vector<std::string> args = {PTY_DRIVER};
    args.insert(args.end(), shell.begin(), shell.end());
    auto r = runProgram("/usr/bin/python3", args, opts);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros cannot be used in a function
    // that returns a value. The caller still gets the screen and can print it.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  void reply(const std::string& text) const { writeFile(tmp_.sub("reply"), text); }
  // The first element is the request command itself, such as "__complete", and the words of the
  // line follow.
  std::vector<std::string> stubArgs() const { return lines(testsupport::readFile(tmp_.sub("args"))); }

  testsupport::TempDir tmp_;
};

// ---------------------------------------------------------------- bash

struct BashReply {
  std::vector<std::string> words;  // COMPREPLY
  std::vector<std::string> opts;   // the compopt calls the script made
  // Stays -1 until complete() stores the status of the bash run.
  int status = -1;
  std::string err;
};

class BashTest : public ShellFixture {
 protected:
  // Calls the registered function the way bash does for line, with bash's
  // own split of the line (which breaks words at "=" and ":").
  BashReply complete(bool withBashCompletion, const std::string& line, const std::vector<std::string>& compWords,
                     bool stub = false, bool noDesc = false, const std::string& compType = "") const {
    std::string code;
    // Loaded before the script, so that the package's functions exist by the time the completion
    // function runs.
    if (withBashCompletion) code += "source " + std::string(kBashCompletion) + "\n";
    // The order counts. __pkg_compopt is redefined after the script is sourced, or the script's
    // own version would replace the recorder. COMP_POINT is the length of the line, so the cursor
    // stands at its end; after the shift only the words remain, and COMP_CWORD is the index of the
    // last. The function's name is read back from `complete -p`, so what runs is what was
    // registered, with command, current word and previous word as its arguments.
    code +=
        "source \"$SCRIPT\"\n"
        "opts=()\n"
        // Outside a real completion compopt cannot act: record what it is asked.
        "__pkg_compopt() { opts+=(\"$*\"); }\n"
        "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; shift\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "[[ -n $TYPE ]] && COMP_TYPE=$TYPE\n"
        "fn=$(complete -p pkg | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
        "\"$fn\" pkg \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "printf 'W:%s\\n' \"${COMPREPLY[@]}\"\n"
        "printf 'O:%s\\n' \"${opts[@]}\"\n";
    // After the code, "bash" becomes $0 and line becomes $1; the words follow from $2 on. Passed
    // this way they need no quoting.
    std::vector<std::string> args = {"--norc", "--noprofile", "-c", code, "bash", line};
    args.insert(args.end(), compWords.begin(), compWords.end());
    auto r = runProgram("/bin/bash", args, options(stub, {{"SCRIPT", script("bash", noDesc)}, {"TYPE", compType}}));
    BashReply out;
    out.status = r.status;
    out.err = r.err;
    for (const auto& l : lines(r.out)) {
      // For an empty array printf still prints one bare "W:", which the size test drops; "W:info"
      // gives "info". An empty candidate would be dropped in the same way.
      if (l.rfind("W:", 0) == 0 && l.size() > 2) out.words.push_back(l.substr(2));
      if (l.rfind("O:", 0) == 0 && l.size() > 2) out.opts.push_back(l.substr(2));
    }
    return out;
  }

  // Without the bash-completion package first, then with it; both rounds expect the same results.
  static std::vector<bool> modes() { return {false, true}; }
};

TEST_F(BashTest, CompletesPkgCommandLines) {
  // Checked first because half of the rounds source this file.
  ASSERT_TRUE(testsupport::exists(kBashCompletion));
  struct Case {
    std::string line;
    std::vector<std::string> compWords;
    std::vector<std::string> want;  // compared sorted
  } cases[] = {
      {"pkg in", {"pkg", "in"}, {"info", "install"}},
      {"pkg build -", {"pkg", "build", "-"}, {"--help", "--work-dir", "-h", "-w"}},
      {"pkg install --root ", {"pkg", "install", "--root", ""}, {"alpha.pkg", "beta", "gamma", "notes.txt", "readme.md"}},
      {"pkg help b", {"pkg", "help", "b"}, {"build"}},
      {"pkg ", {"pkg", ""}, {"build", "completion", "help", "info", "install", "list", "remove"}},
      {"pkg completion ", {"pkg", "completion", ""}, {"bash", "fish", "powershell", "zsh"}},
      {"pkg build --help ", {"pkg", "build", "--help", ""}, {}},
      {"pkg foo ", {"pkg", "foo", ""}, {"alpha.pkg", "beta", "gamma", "notes.txt", "readme.md"}},
      // bash splits at "=": only the part after it is replaced.
      {"pkg install --root=b", {"pkg", "install", "--root", "=", "b"}, {"beta"}},
      {"pkg install --root=", {"pkg", "install", "--root", "="}, {"alpha.pkg", "beta", "gamma", "notes.txt", "readme.md"}},
      {"pkg install -r be", {"pkg", "install", "-r", "be"}, {"beta"}},
  };
  for (bool bc : modes()) {
    for (const auto& c : cases) {
      auto r = complete(bc, c.line, c.compWords);
      EXPECT_EQ(r.status, 0) << c.line << r.err;
      // Only the reply is sorted, so the lists in want must already be in byte order. Directories
      // appear as plain "beta" here, as it is readline that adds the slash when it inserts a name.
      EXPECT_EQ(joined(sorted(r.words)), joined(c.want)) << (bc ? "bash-completion: " : "plain: ") << c.line;
    }
  }
}

TEST_F(BashTest, CompletesInAnInteractiveShell) {
  // Readline itself inserts the reply; a letter typed after the tab shows
  // where the cursor was left.
  struct Case {
    std::string line;
    // Serves twice: onTerminal waits for this text, and the check then looks for it on the screen.
    // "build Z" shows that a space was added after the word, while "beta/Z" shows a directory left
    // open for more typing.
    std::string until;
  } cases[] = {
      {"pkg help b", "pkg help build Z"},
      {"pkg build --w", "pkg build --work-dir Z"},
      {"pkg install --root=be", "pkg install --root=beta/Z"},
      {"pkg install -r beta/", "pkg install -r beta/inner/Z"},
      // Listed at once: with their descriptions, the line left as it was.
      {"pkg in", "info     (Show package information)  install  (Install a package)\n> pkg inZ"},
  };
  for (bool bc : modes()) {
    // The fixed prompt makes the redrawn line "> pkg inZ" predictable. With show-all-if-ambiguous
    // a single tab lists the choices; by default readline would wait for a second one.
    const std::string setup = std::string("PS1='> '; ") + (bc ? "source " + std::string(kBashCompletion) + "; " : "") +
                              "source \"$SCRIPT\"; bind 'set show-all-if-ambiguous on'";
    for (const auto& c : cases) {
      std::string screen = onTerminal({"bash", "--norc", "--noprofile", "-i"}, setup, c.line, "Z", c.until,
                                      options(false, {{"SCRIPT", script("bash")}}));
      EXPECT_NE(screen.find(c.until), std::string::npos) << (bc ? "bash-completion: " : "plain: ") << screen;
    }
  }
}

// Bash passes the kind of completion in COMP_TYPE as a character code: 63 is "?", a listing after
// repeated tabs, and 9 is the tab itself, a normal completion.
TEST_F(BashTest, DescriptionsOnlyWhileListing) {
  for (bool bc : modes()) {
    auto listed = complete(bc, "pkg in", {"pkg", "in"}, false, false, "63");
    // Names are padded to the longest and followed by two blanks: "info" gets three to reach the
    // seven letters of "install", then two more, five in all before the parenthesis.
    EXPECT_EQ(joined(listed.words), "<info     (Show package information)><install  (Install a package)>") << bc;
    // A single choice is inserted, so it comes alone.
    auto single = complete(bc, "pkg help b", {"pkg", "help", "b"}, false, false, "63");
    EXPECT_EQ(joined(single.words), "<build>") << bc;
    auto noDesc = complete(bc, "pkg in", {"pkg", "in"}, false, true, "63");
    EXPECT_EQ(joined(noDesc.words), "<info><install>") << bc;
    // When bash may insert the reply, a description in it would end up on the command line, so
    // bare names are expected even from the script with descriptions.
    auto inserting = complete(bc, "pkg in", {"pkg", "in"}, false, false, "9");
    EXPECT_EQ(joined(inserting.words), "<info><install>") << bc;
  }
}

TEST_F(BashTest, SendsTheWordsUpToTheCursor) {
  reply(":4\n");
  // Words that bash broke at "=" or ":" must arrive whole: "--work-dir", "=", "/tm" become
  // "--work-dir=/tm", while "b" and "c", parted by a blank in the line, stay two. An empty last
  // word is sent too, as it tells pkg that a new word begins.
  struct Case {
    std::string line;
    std::vector<std::string> compWords;
    std::vector<std::string> args;
  } cases[] = {
      {"pkg in", {"pkg", "in"}, {"__complete", "in"}},
      {"pkg install ", {"pkg", "install", ""}, {"__complete", "install", ""}},
      {"pkg build --work-dir=/tm", {"pkg", "build", "--work-dir", "=", "/tm"}, {"__complete", "build", "--work-dir=/tm"}},
      {"pkg build -w a:b c", {"pkg", "build", "-w", "a", ":", "b", "c"}, {"__complete", "build", "-w", "a:b", "c"}},
      {"pkg  list   -r /x ", {"pkg", "list", "-r", "/x", ""}, {"__complete", "list", "-r", "/x", ""}},
  };
  for (bool bc : modes()) {
    for (const auto& c : cases) {
      auto r = complete(bc, c.line, c.compWords, true);
      EXPECT_EQ(r.status, 0) << c.line;
      // Read straight after the run, because the next request overwrites the recorded arguments.
      EXPECT_EQ(joined(stubArgs()), joined(c.args)) << (bc ? "bash-completion: " : "plain: ") << c.line;
    }
  }
  // Cursor in the middle of the line: later words are not sent.
  auto r = complete(false, "pkg ins", {"pkg", "ins"}, true);
  EXPECT_EQ(joined(stubArgs()), "<__complete><ins>");
}

TEST_F(BashTest, ReplacesOnlyThePartAfterAWordBreak) {
  // Bash puts the reply in place of the text after the last "=" or ":".
  struct Case {
    std::string reply;
    std::string line;
    std::vector<std::string> compWords;
    std::string want;
  } cases[] = {
      {"--flag=alpha\n:0\n", "pkg --flag=a", {"pkg", "--flag", "=", "a"}, "<alpha>"},
      {"--flag=alpha\n:0\n", "pkg --flag=", {"pkg", "--flag", "="}, "<alpha>"},
      {"host:path\n:0\n", "pkg host:p", {"pkg", "host", ":", "p"}, "<path>"},
      {"plain\n:0\n", "pkg pl", {"pkg", "pl"}, "<plain>"},
  };
  for (bool bc : modes()) {
    for (const auto& c : cases) {
      reply(c.reply);
      auto r = complete(bc, c.line, c.compWords, true);
      EXPECT_EQ(joined(r.words), c.want) << (bc ? "bash-completion: " : "plain: ") << c.line;
    }
  }
}

TEST_F(BashTest, AppliesTheDirectiveBits) {
  // What the shell finds in the work folder, in sorted order, for the case that has neither
  // candidates nor a filter.
  const std::vector<std::string> files = {"alpha.pkg", "beta", "gamma", "notes.txt", "readme.md"};
  struct Case {
    std::string reply;
    std::string line;  // after "pkg "
    std::vector<std::string> words;  // in order
    // The script is registered with `-o default`, under which bash offers file names of its own
    // when the reply is empty. "+o default" turns that off, so it is expected where nothing at all
    // may be offered.
    std::vector<std::string> opts;
    // True where the names come from the folder and their order does not matter; false where the
    // order of the reply is itself under test.
    bool sortWords;
  } cases[] = {
      {"alpha\talpha text\nbeta\n:0\n", "", {"alpha", "beta"}, {}, false},
      {"alpha\nbeta\n:0\n", "a", {"alpha"}, {}, false},
      // 1: nothing at all, not even file names.
      {"alpha\n:1\n", "", {}, {"+o default"}, false},
      // 2: no space after the word.
      {"alpha\n:2\n", "", {"alpha"}, {"-o nospace"}, false},
      // 4: no file names when nothing matches...
      {"alpha\n:4\n", "x", {}, {"+o default"}, false},
      // ...which is what the shell offers otherwise.
      {"alpha\n:0\n", "x", {}, {"-o filenames"}, false},
      {":0\n", "", files, {"-o filenames"}, true},
      // 8: the candidates are extensions; directories stay for descending.
      {"pkg\ntxt\n:8\n", "", {"alpha.pkg", "beta", "gamma", "notes.txt"}, {"-o filenames"}, true},
      // 16: directories, in the one named when there is one.
      {":16\n", "", {"beta", "gamma"}, {"-o filenames"}, true},
      {"beta\n:16\n", "", {"inner"}, {"-o filenames"}, true},
      // 32: the order as given.
      {"zeta\nalpha\nmid\n:32\n", "", {"zeta", "alpha", "mid"}, {"-o nosort"}, false},
      {"beta\n:6\n", "", {"beta"}, {"-o nospace"}, false},
  };
  for (bool bc : modes()) {
    for (const auto& c : cases) {
      reply(c.reply);
      const std::string line = "pkg " + c.line;
      // The text after "pkg " is passed as one word, so a case's line must not contain blanks. An
      // empty one stands for a new word just begun.
      auto r = complete(bc, line, {"pkg", c.line}, true);
      EXPECT_EQ(r.status, 0) << c.reply;
      auto got = c.sortWords ? sorted(r.words) : r.words;
      EXPECT_EQ(joined(got), joined(c.words)) << (bc ? "bash-completion: " : "plain: ") << c.reply;
      // An empty list means that no compopt call was made. Directive 6 is 2 and 4: with "beta"
      // matching, bit 4 has nothing to hold back and only "-o nospace" is recorded.
      EXPECT_EQ(joined(r.opts), joined(c.opts)) << (bc ? "bash-completion: " : "plain: ") << c.reply;
    }
  }
}

TEST_F(BashTest, BrokenAnswersOfferNothing) {
  struct Case {
    std::string reply;
    std::string status;
  } cases[] = {
      {"alpha\n", "0"},         // no directive line
      {"alpha\n:x\n", "0"},     // not a directive
      {"alpha\n:0\n", "1"},     // the request failed
      {"", "0"},
  };
  for (bool bc : modes()) {
    for (const auto& c : cases) {
      reply(c.reply);
      // Written out instead of going through complete(), which has no way to pass STUB_STATUS.
      // COMP_POINT is 4, the length of "pkg ".
      std::string code = std::string(bc ? "source " + std::string(kBashCompletion) + "\n" : "") +
                         "source \"$SCRIPT\"\nopts=()\n__pkg_compopt() { opts+=(\"$*\"); }\n"
                         "COMP_LINE='pkg '; COMP_POINT=4; COMP_WORDS=(pkg ''); COMP_CWORD=1\n"
                         "__pkg_complete pkg '' pkg\nprintf 'W:%s\\n' \"${COMPREPLY[@]}\"\nprintf 'O:%s\\n' \"${opts[@]}\"\n";
      auto r = runProgram("/bin/bash", {"--norc", "--noprofile", "-c", code},
                          options(true, {{"SCRIPT", script("bash")}, {"STUB_STATUS", c.status}}));
      EXPECT_EQ(r.status, 0);
      // The bare "W:" is printf's output for an empty array. "+o default" has to be there too, or
      // bash would answer a failed request with file names, as if pkg had merely found no
      // candidates.
      EXPECT_EQ(r.out, "W:\nO:+o default\n") << c.reply << " status " << c.status;
    }
  }
}

TEST_F(BashTest, DebugLinesGoToTheDebugFile) {
  const std::string log = tmp_.sub("debug.log");
  // COMP_POINT 8 is the length of "pkg foo ", and the empty third word is the one being completed.
  // "foo" is no command of pkg, which makes the request write an error line.
  std::string code =
      "source \"$SCRIPT\"\n"
      "COMP_LINE='pkg foo '; COMP_POINT=8; COMP_WORDS=(pkg foo ''); COMP_CWORD=2\n"
      "__pkg_complete pkg '' foo\n";
  auto r = runProgram("/bin/bash", {"--norc", "--noprofile", "-c", code},
                      options(false, {{"SCRIPT", script("bash")}, {"BASH_COMP_DEBUG_FILE", log}}));
  EXPECT_EQ(r.status, 0);
  // Nothing of the request's standard error reaches the terminal.
  EXPECT_EQ(r.err, "");
  // The log gathers two sources: the script's own lines, marked [bash], and what pkg writes to
  // standard error during the request.
  const std::string got = testsupport::readFile(log);
  // The blank before the line break comes from the empty last word.
  EXPECT_NE(got.find("[bash] request: pkg __complete foo \n"), std::string::npos) << got;
  EXPECT_NE(got.find("[Debug] [Error] unable to find a command for arguments: [foo]\n"), std::string::npos) << got;
  EXPECT_NE(got.find("[bash] directive 0, 0 candidate(s)\n"), std::string::npos) << got;
}

// ---------------------------------------------------------------- fish

class FishTest : public ShellFixture {
 protected:
  // `complete -C` prints what fish would offer for the line, one choice per line with a tab before
  // the description, so no terminal is needed. Fish does not split variables at blanks, so the
  // unquoted $LINE remains part of a single argument.
  std::vector<std::string> complete(const std::string& line, bool stub = false, bool noDesc = false) const {
    auto r = runProgram("/usr/bin/fish",
                        {"--no-config", "-c", "source $SCRIPT; complete -C$LINE"},
                        options(stub, {{"SCRIPT", script("fish", noDesc)}, {"LINE", line}}));
    EXPECT_EQ(r.status, 0) << line << r.err;
    // A script error in fish need not change the exit status, so standard error must be empty as
    // well.
    EXPECT_EQ(r.err, "") << line;
    return lines(r.out);
  }
};

TEST_F(FishTest, CompletesPkgCommandLines) {
  struct Case {
    // Fish replaces the whole word, so the choice for "--root=b" is "--root=beta/", where bash
    // expects only "beta". Directories carry their slash here.
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"pkg in", {"info\tShow package information", "install\tInstall a package"}},
      {"pkg build -",
       {"--help\thelp for build", "--work-dir\tWorking directory for build", "-h\thelp for build",
        "-w\tWorking directory for build"}},
      {"pkg install --root ", {"alpha.pkg", "beta/", "gamma/", "notes.txt", "readme.md"}},
      {"pkg help b", {"build\tBuild a package from recipe"}},
      {"pkg install --root=b", {"--root=beta/"}},
      {"pkg install -r beta/", {"beta/inner/"}},
      {"pkg completion ",
       {"bash\tGenerate the autocompletion script for bash", "fish\tGenerate the autocompletion script for fish",
        "powershell\tGenerate the autocompletion script for powershell",
        "zsh\tGenerate the autocompletion script for zsh"}},
      {"pkg build --help ", {}},
  };
  // Compared without sorting, so the order in which fish prints the choices is part of the check.
  for (const auto& c : cases) EXPECT_EQ(joined(complete(c.line)), joined(c.want)) << c.line;
  EXPECT_EQ(joined(complete("pkg in", false, true)), "<info><install>");
}

TEST_F(FishTest, AppliesTheDirectiveBits) {
  // The registration passes -f and -k: fish then adds no file names itself and keeps the order it
  // is given. File names for ":0" and the alphabetical order of "alpha", "mid", "zeta" therefore
  // have to come from the script.
  struct Case {
    std::string reply;
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"beta\talpha text\nalpha\n:0\n", "pkg ", {"alpha", "beta\talpha text"}},
      {"alpha\n:1\n", "pkg ", {}},
      // Fish would add a space after a lone choice; a longer second one stops it.
      {"alpha\tthe first\n:2\n", "pkg ", {"alpha\tthe first", "alpha."}},
      {"alpha\n:4\n", "pkg x", {}},
      {"alpha\n:0\n", "pkg x", {}},
      {":0\n", "pkg ", {"alpha.pkg", "beta/", "gamma/", "notes.txt", "readme.md"}},
      {":4\n", "pkg ", {}},
      {"pkg\ntxt\n:8\n", "pkg ", {"alpha.pkg", "beta/", "gamma/", "notes.txt"}},
      {":16\n", "pkg ", {"beta/", "gamma/"}},
      {"beta\n:16\n", "pkg ", {"inner/"}},
      {"zeta\nalpha\nmid\n:32\n", "pkg ", {"zeta", "alpha", "mid"}},
      {"zeta\nalpha\nmid\n:0\n", "pkg ", {"alpha", "mid", "zeta"}},
      {"alpha\n", "pkg ", {}},
  };
  for (const auto& c : cases) {
    reply(c.reply);
    EXPECT_EQ(joined(complete(c.line, true)), joined(c.want)) << c.reply;
  }
  // The two requests that follow are made for their recorded arguments alone, so what complete()
  // returns is dropped.
  reply(":4\n");
  complete("pkg build --work-dir=/tm", true);
  EXPECT_EQ(joined(stubArgs()), "<__complete><build><--work-dir=/tm>");
  complete("pkg install ", true);
  // The final "<>" is the empty word after the blank; it must reach pkg as an argument of its own.
  EXPECT_EQ(joined(stubArgs()), "<__complete><install><>");
}

// ---------------------------------------------------------------- zsh

class ZshTest : public ShellFixture {
 protected:
  // Returns the screen, not a list of choices. Passing an empty `after` types nothing once the tab
  // is sent.
  std::string complete(const std::string& line, const std::string& until, bool noDesc = false, bool stub = false,
                       const std::string& after = "") const {
    // compinit has to run before the script is sourced, as it defines the compdef that the script
    // calls. -u keeps it from stopping to ask about the completion folders, and -D from writing a
    // dump file.
    return onTerminal({"zsh", "-f", "-i"}, "PS1=\"> \"; autoload -U compinit; compinit -u -D; source $SCRIPT", line, after,
                      until, options(stub, {{"SCRIPT", script("zsh", noDesc)}}));
  }
};

TEST_F(ZshTest, RegistersTheCompletionFunction) {
  // _comps is the table in which compinit and compdef keep the function for each command, so this
  // reads the registration without a terminal.
  auto r = runProgram("/usr/bin/zsh",
                      {"-f", "-c", "autoload -U compinit; compinit -u -D; source $SCRIPT; print -r -- $_comps[pkg]"},
                      options(false, {{"SCRIPT", script("zsh")}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "_pkg\n");
}

TEST_F(ZshTest, CompletesPkgCommandLines) {
  // Waits for the entry listed last; "info" stands above it and is on the screen by then.
  std::string listing = complete("pkg in", "install  -- Install a package");
  EXPECT_NE(listing.find("info     -- Show package information"), std::string::npos) << listing;
  EXPECT_NE(listing.find("install  -- Install a package"), std::string::npos) << listing;

  // The blank at the end of the awaited text shows that the word was completed and closed.
  std::string inserted = complete("pkg help b", "pkg help build ");
  EXPECT_NE(inserted.find("pkg help build "), std::string::npos) << inserted;

  std::string flags = complete("pkg build -", "Working directory for build");
  // zsh puts choices with the same description on one line, so the long and the short flag appear
  // together.
  EXPECT_NE(flags.find("--work-dir  -w  -- Working directory for build"), std::string::npos) << flags;

  std::string files = complete("pkg install --root beta/", "pkg install --root beta/inner/");
  EXPECT_NE(files.find("pkg install --root beta/inner/"), std::string::npos) << files;

  // Unlike bash, which splits at "=", the check here is made on the whole word as it stands on the
  // screen.
  std::string value = complete("pkg install --root=be", "pkg install --root=beta/");
  EXPECT_NE(value.find("pkg install --root=beta/"), std::string::npos) << value;

  // Only the names are expected now, so the wait is for the bare word and the last check makes
  // sure that no description came with it.
  std::string plain = complete("pkg in", "install", true);
  EXPECT_NE(plain.find("info"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("-- Show package information"), std::string::npos) << plain;
}

TEST_F(ZshTest, AppliesTheDirectiveBits) {
  // A letter typed after the tab shows where the cursor was left.
  struct Case {
    std::string reply;
    std::string line;
    std::string until;
    // Texts that may not appear anywhere on the screen, such as file names that a filter has to
    // leave out.
    std::vector<std::string> absent;
  } cases[] = {
      {"alpha\n:0\n", "pkg ", "pkg alpha Z", {}},
      {"alpha\n:2\n", "pkg ", "pkg alphaZ", {}},
      {"alpha\n:1\n", "pkg ", "pkg Z", {"alpha"}},
      {"alpha\n:4\n", "pkg n", "pkg nZ", {"notes"}},
      {"alpha\n:0\n", "pkg n", "pkg notes.txt Z", {}},
      {"pkg\n:8\n", "pkg ", "gamma/", {"notes.txt", "readme.md"}},
      {":16\n", "pkg ", "gamma/", {"alpha.pkg", "notes.txt"}},
      {"beta\n:16\n", "pkg ", "pkg inner/Z", {"gamma"}},
      {"zeta\tlast\nalpha\tfirst\n:32\n", "pkg ", "zeta   -- last\nalpha  -- first", {}},
      {"zeta\tlast\nalpha\tfirst\n:0\n", "pkg ", "alpha  -- first\nzeta   -- last", {}},
  };
  for (const auto& c : cases) {
    reply(c.reply);
    // An awaited text without "Z" is a listing; nothing is typed after the tab then. The other
    // cases type "Z", so "pkg alpha Z" and "pkg alphaZ" tell a space after the word from none. A
    // new case must not use a capital Z for anything else.
    const bool listing = c.until.find('Z') == std::string::npos;
    std::string screen = complete(c.line, c.until, false, true, listing ? "" : "Z");
    EXPECT_NE(screen.find(c.until), std::string::npos) << c.reply << screen;
    for (const auto& a : c.absent) EXPECT_EQ(screen.find(a), std::string::npos) << c.reply << a << screen;
  }
}

}  // namespace

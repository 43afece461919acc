// Installation through the pkg binary, with package files made by tar and zip.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "installer/e2e_fixture.h"

extern char** environ;

namespace pkgtest {
namespace {

using testsupport::exists;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::writeFile;

class InstallKinds : public PkgE2E, public ::testing::WithParamInterface<Kind> {};

// Packs a folder made by hand (a .pkginfo, folders with their modes, owners
// and times, devices, FIFOs) with GNU tar as it stands.
std::string packStage(const std::string& stage, const std::string& out) {
  std::vector<std::string> args = {"--format=posix", "-cf", out};
  for (const auto& name : testsupport::listDir(stage)) args.push_back(name);
  testsupport::RunOptions opts;
  opts.cwd = stage;
  auto r = testsupport::runProgram("/usr/bin/tar", args, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

void setTime(const std::string& path, time_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The whole cycle, in each archive kind: files with their modes, links as
// links, the record, list, info, remove, and remove once more.
TEST_P(InstallKinds, InstallListInfoRemove) {
  std::string outside = tmp.sub("outside-target");
  writeFile(outside, "not the package's\n");
  std::vector<std::string> files = {"usr/bin/hello",        "usr/bin/helper",         "usr/share/doc/hello/README",
                                    "usr/lib/libhello.so",  "usr/lib/libhello.so.1",  "etc/hello.conf"};
  std::string info = record("hello", "1.0", files, {}, "Says hello", "2026-12-20 07:00");
  std::string p = make("hello", info,
                       {{"usr/bin/hello", "#!/bin/sh\necho hello from the package\n", 0755},
                        {"usr/bin/helper", "helper\n", 04755},
                        {"usr/share/doc/hello/README", "read me\n", 0644},
                        {"usr/lib/libhello.so", "", 0, "libhello.so.1"},
                        {"usr/lib/libhello.so.1", "library\n", 0644},
                        {"etc/hello.conf", "", 0, outside}},
                       GetParam());

  // A strict umask changes nothing: modes come from the package.
  expectSuccess(install(p, 077), installing(p) + kInstalled);
  EXPECT_EQ(modeOf(root + "/usr/bin/hello"), S_IFREG | 0755);
  EXPECT_EQ(modeOf(root + "/usr/bin/helper"), S_IFREG | 04755);
  EXPECT_EQ(modeOf(root + "/usr/share/doc/hello/README"), S_IFREG | 0644);
  EXPECT_EQ(readFile(root + "/usr/share/doc/hello/README"), "read me\n");
  EXPECT_TRUE(S_ISLNK(modeOf(root + "/usr/lib/libhello.so")));
  EXPECT_EQ(readLink(root + "/usr/lib/libhello.so"), "libhello.so.1");
  EXPECT_TRUE(S_ISLNK(modeOf(root + "/etc/hello.conf")));
  EXPECT_EQ(readLink(root + "/etc/hello.conf"), outside);
  EXPECT_EQ(readFile(dbDir("hello") + "/.pkginfo"), info);

  auto ran = testsupport::runProgram(root + "/usr/bin/hello", {});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "hello from the package\n");

  expectSuccess(pkg({"list"}), "Installed packages:\n  hello\n");
  expectSuccess(pkg({"info", "hello"}),
                "Package: hello\nVersion: 1.0\nDescription: Says hello\nInstall date: 2026-12-20 07:00\n"
                "Files (6):\n  usr/bin/hello\n  usr/bin/helper\n  usr/share/doc/hello/README\n"
                "  usr/lib/libhello.so\n  usr/lib/libhello.so.1\n  etc/hello.conf\n");

  expectSuccess(pkg({"remove", "hello"}), "Removing package hello...\nPackage hello removed successfully\n");
  for (const auto& f : files) EXPECT_FALSE(exists(root + "/" + f)) << f;
  EXPECT_EQ(readFile(outside), "not the package's\n");  // the link went, not what it led to
  EXPECT_TRUE(exists(root + "/usr/share/doc/hello"));   // folders stay
  EXPECT_FALSE(exists(dbDir("hello")));
  expectSuccess(pkg({"list"}), "No packages installed\n");

  expectFailure(pkg({"remove", "hello"}), "Removing package hello...\n",
                "failed to remove package: package not found: open " + dbDir("hello") +
                    "/.pkginfo: no such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Kinds, InstallKinds, ::testing::ValuesIn(allKinds()),
                         [](const auto& info) { return kindName(info.param); });

using InstallTest = PkgE2E;

// The stored record is the six-line form, whatever spelling the package
// used, and reads back to the same texts.
TEST_F(InstallTest, RecordIsStoredByteForByteAndReadsBack) {
  std::string in =
      "name = 'odd'\n"
      "Version = \"1.0\\u00e9\"\n"
      "description = \"q\\\" b\\\\ t\\t n\\n cr\\r ff\\f bs\\b nul\\u0000 esc\\u001b us\\u001F del\\u007f "
      "\\u00e9 \\u65E5\\u672C \\U0001F600 raw é\"\n"
      "files = [\"x\\ty\", 'a\"b']\n"
      "dependencies = []\n"
      "install_date = \"\"\"line one\nline two\"\"\"\n"
      "unknown_key = 1\n";
  std::string p = make("odd", in, {{"x\ty", "tab\n"}, {"a\"b", "quote\n"}});
  expectSuccess(install(p), installing(p) + kInstalled);

  EXPECT_EQ(readFile(dbDir("odd") + "/.pkginfo"),
            "name = \"odd\"\n"
            "version = \"1.0é\"\n"
            "description = \"q\\\" b\\\\ t\\t n\\n cr\\r ff\\f bs\\b nul\\u0000 esc\\u001B us\\u001F del\\u007F "
            "é 日本 😀 raw é\"\n"
            "dependencies = []\n"
            "files = [\"x\\ty\", \"a\\\"b\"]\n"
            "install_date = \"line one\\nline two\"\n");
  EXPECT_EQ(readFile(root + "/x\ty"), "tab\n");

  // Shown with the controls escaped, the tab and the rest as they are.
  std::string desc = "q\" b\\ t\t n\\n cr\\r ff\\f bs\\b nul\\x00 esc\\x1b us\\x1f del\\x7f é 日本 😀 raw é";
  expectSuccess(pkg({"info", "odd"}), "Package: odd\nVersion: 1.0é\nDescription: " + desc +
                                          "\nInstall date: line one\\nline two\nFiles (2):\n  x\ty\n  a\"b\n");
}

TEST_F(InstallTest, DependenciesAreMatchedExactly) {
  std::string zlib = make("zlib", record("zlib", "1.3", {"usr/lib/libz.so"}), {{"usr/lib/libz.so", "z"}});
  expectSuccess(install(zlib), installing(zlib) + kInstalled);
  // A database folder without a record still counts as installed.
  ASSERT_TRUE(base::mkdirAll(dbDir("readline"), 0755).ok());

  struct Case {
    std::vector<std::string> deps;
    std::string missing;  // empty: installs
  } cases[] = {
      {{"zlib"}, ""},
      {{"zlib", "readline"}, ""},
      {{"Zlib"}, "Zlib"},
      {{"zlib", "ncurses", "Zlib"}, "ncurses"},
      {{"zlib "}, "zlib "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::string name = "app" + std::to_string(n++);
    std::string file = "usr/bin/" + name;
    std::string p = make(name, record(name, "1", {file}, c.deps), {{file, "app", 0755}});
    auto r = install(p);
    if (c.missing.empty()) {
      expectSuccess(r, installing(p) + kInstalled);
      EXPECT_TRUE(exists(dbDir(name) + "/.pkginfo"));
    } else {
      expectFailure(r, installing(p),
                    "failed to install package: dependency check failed: dependency not installed: " + c.missing);
      EXPECT_FALSE(exists(root + "/" + file));
      EXPECT_FALSE(exists(dbDir(name)));
    }
  }
}

TEST_F(InstallTest, UnreadableDatabaseFailsTheDependencyCheck) {
  writeFile(root + "/var/lib/pkgdb", "not a folder");
  std::string p = make("a", record("a", "1", {"a"}), {{"a", "a"}});
  auto r = install(p);
  expectFailure(r, installing(p),
                "failed to install package: dependency check failed: failed to read package database: readdirent " +
                    root + "/var/lib/pkgdb: not a directory");
  EXPECT_FALSE(exists(root + "/a"));
}

// A directory in the way of the root, of a file's folder or of the
// package's database folder stops the installation at that step.
TEST_F(InstallTest, FoldersThatCannotBeMade) {
  std::string p = make("blocked", record("blocked", "1", {"usr/bin/tool"}), {{"usr/bin/tool", "tool", 0755}});
  struct Case {
    std::string what;
    std::function<void()> block;
    std::string message;
  } cases[] = {
      {"root", [&] { ASSERT_EQ(::symlink("gone/root", root.c_str()), 0); },
       "failed to install files: failed to create root directory " + root + ": mkdir " + root + ": file exists"},
      {"folder", [&] { writeFile(root + "/usr/bin", "a file"); },
       "failed to install files: failed to create directory " + root + "/usr/bin: mkdir " + root +
           "/usr/bin: not a directory"},
      {"database", [&] { writeFile(dbDir("blocked"), "a file"); },
       "failed to register package: failed to create package database directory: mkdir " + dbDir("blocked") +
           ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::removeAll(root).ok());
    c.block();
    expectFailure(install(p), installing(p), "failed to install package: " + c.message);
  }
  // All or nothing: the record's folder failing takes the written files back.
  EXPECT_FALSE(exists(root + "/usr/bin/tool"));
  EXPECT_THAT(testsupport::listDir(root + "/usr/bin"), ::testing::IsEmpty());
}

// A bad entry anywhere in the list installs nothing: not the entries
// before it, and no record. The first failure in list order is reported.
TEST_F(InstallTest, BadFileEntryInstallsNothing) {
  // A path at the system's limit is refused by its length, one byte less
  // is looked for in the package.
  const std::string tooLong = "long/" + std::string(4091, 'x');
  const std::string longest = "long/" + std::string(4090, 'x');
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {"..", "invalid file path: .."},
      {tooLong, "invalid file path: " + tooLong},
      {"./" + tooLong + "/", "invalid file path: " + tooLong},
      {longest, "failed to copy file " + longest + ": open " + tmpdir + "/install-N/" + longest +
                    ": no such file or directory"},
      {"a/../../x", "invalid file path: ../x"},
      {"..hidden", "invalid file path: ..hidden"},
      {"", "file path cannot be empty"},
      {"missing", "failed to copy file missing: open " + tmpdir + "/install-N/missing: no such file or directory"},
      {"share", "failed to copy file share: read " + tmpdir + "/install-N/share: is a directory"},
      {"/../../x", ""},  // cleans to /x, which lands at <root>/x
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string name = "bad" + std::to_string(n++);
    std::vector<Entry> entries = {{"first-" + name, "first"}, {"share/doc", "doc"}, {"x", "x"}, {"last", "last"}};
    std::string p = make(name, record(name, "1", {"first-" + name, c.entry, "last"}), entries);
    auto r = install(p);
    if (c.message.empty()) {
      expectSuccess(r, installing(p) + kInstalled);
      EXPECT_TRUE(exists(root + "/first-" + name));
      EXPECT_EQ(readFile(root + "/x"), "x");
      continue;
    }
    expectFailure(r, installing(p), "failed to install package: failed to install files: " + c.message);
    EXPECT_FALSE(exists(root + "/first-" + name));
    EXPECT_FALSE(exists(root + "/last"));
    EXPECT_FALSE(exists(dbDir(name)));
  }
}

TEST_F(InstallTest, EntriesLandAtTheirCleanedPlace) {
  std::string p = make("clean", record("clean", "1", {"./a/../b/c", "/usr/bin/tool", "d/e/../f"}),
                       {{"b/c", "c"}, {"usr/bin/tool", "tool", 0755}, {"d/f", "f"}});
  expectSuccess(install(p), installing(p) + kInstalled);
  EXPECT_EQ(readFile(root + "/b/c"), "c");
  EXPECT_EQ(readFile(root + "/usr/bin/tool"), "tool");
  EXPECT_EQ(readFile(root + "/d/f"), "f");
  // The record keeps the package's spelling.
  EXPECT_EQ(readFile(dbDir("clean") + "/.pkginfo"), record("clean", "1", {"./a/../b/c", "/usr/bin/tool", "d/e/../f"}));
}

// Every installed file gets the package's permission bits, new or
// replacing, whatever the umask; the owner is the installing user.
TEST_F(InstallTest, ModesComeFromThePackage) {
  for (mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    testsupport::TempDir rootHolder;
    root = rootHolder.sub("r");
    writeFile(root + "/usr/bin/tool", "old tool", 0600);
    writeFile(root + "/usr/bin/was-setuid", "old", 04755);
    ASSERT_EQ(::chown((root + "/usr/bin/was-setuid").c_str(), 1234, 1234), 0);
    std::string p = make("modes" + std::to_string(umask),
                         record("modes", "1",
                                {"usr/bin/tool", "usr/bin/was-setuid", "new-file", "sticky", "setgid", "large"}),
                         {{"usr/bin/tool", "new tool", 0755},
                          {"usr/bin/was-setuid", "new", 0755},
                          {"new-file", "n", 0640},
                          {"sticky", "s", 01700},
                          {"setgid", "g", 02755},
                          // Too large to be read whole: written as it is read.
                          {"large", std::string(5 << 20, 'L'), 0751}});
    expectSuccess(install(p, umask), installing(p) + kInstalled);
    EXPECT_EQ(modeOf(root + "/usr/bin/tool"), S_IFREG | 0755);
    EXPECT_EQ(readFile(root + "/usr/bin/tool"), "new tool");
    EXPECT_EQ(modeOf(root + "/usr/bin/was-setuid"), S_IFREG | 0755);
    EXPECT_EQ(modeOf(root + "/new-file"), S_IFREG | 0640);
    EXPECT_EQ(modeOf(root + "/sticky"), S_IFREG | 01700);
    EXPECT_EQ(modeOf(root + "/setgid"), S_IFREG | 02755);
    EXPECT_EQ(modeOf(root + "/large"), S_IFREG | 0751);
    struct stat st;
    ASSERT_EQ(::stat((root + "/usr/bin/was-setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Folders made for the files follow the umask.
    EXPECT_EQ(modeOf(root + "/var/lib/pkgdb/modes"), S_IFDIR | (0755 & ~umask));
  }
}

// A program that is running is replaced, not rewritten: the install
// succeeds and the running process carries on.
TEST_F(InstallTest, ReplacesARunningProgram) {
  std::string sleepBin = readFile("/bin/sleep");
  std::string p1 = make("v1", record("prog", "1", {"usr/bin/prog"}), {{"usr/bin/prog", sleepBin, 0755}});
  expectSuccess(install(p1), installing(p1) + kInstalled);

  std::string prog = root + "/usr/bin/prog";
  std::vector<char*> argv = {prog.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Wait until the kernel runs the new image, so the file is busy.
  for (int i = 0; i < 200; ++i) {
    std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (exe == prog) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(readLink("/proc/" + std::to_string(pid) + "/exe"), prog);

  std::string script = "#!/bin/sh\necho version 2\n";
  std::string p2 = make("v2", record("prog", "2", {"usr/bin/prog"}), {{"usr/bin/prog", script, 0755}});
  auto r = install(p2);

  int ws = 0;
  EXPECT_EQ(::waitpid(pid, &ws, WNOHANG), 0) << "the running program ended";
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);

  expectSuccess(r, installing(p2) + kInstalled);
  auto ran = testsupport::runProgram(prog, {});
  EXPECT_EQ(ran.out, "version 2\n");
  EXPECT_THAT(testsupport::listDir(root + "/usr/bin"), ::testing::ElementsAre("prog"));
}

// What the package says a path is, it becomes: a file or a link replaces a
// link standing at its destination, and nothing is written through it,
// wherever it leads (another package's file, outside the root, nowhere).
TEST_F(InstallTest, ALinkAtTheDestinationIsReplaced) {
  std::string bash = make("bash", record("bash", "5", {"usr/bin/bash", "usr/bin/sh"}),
                          {{"usr/bin/bash", "bash itself", 0755}, {"usr/bin/sh", "", 0, "bash"}});
  expectSuccess(install(bash), installing(bash) + kInstalled);
  std::string x1 = make("x1", record("libx", "1", {"usr/lib/libx.so", "usr/lib/libx.so.1"}),
                        {{"usr/lib/libx.so", "", 0, "libx.so.1"}, {"usr/lib/libx.so.1", "the library"}});
  expectSuccess(install(x1), installing(x1) + kInstalled);

  // Links that lead outside the root, above it, or nowhere.
  const std::string absDir = "/pkg-test-absent-" + std::to_string(::getpid());
  ASSERT_FALSE(exists(absDir));
  ASSERT_EQ(::symlink((absDir + "/libabs.so.1").c_str(), (root + "/usr/lib/libabs.so").c_str()), 0);
  const std::string victim = tmp.sub("victim");
  writeFile(victim, "outside the root");
  ASSERT_EQ(::symlink("../../../../../../../../../../victim", (root + "/usr/lib/climb").c_str()), 0);
  ASSERT_EQ(::symlink("gone.1", (root + "/usr/lib/dangling").c_str()), 0);
  writeFile(root + "/usr/lib/was-file", "regular");

  std::string dash = make("dash", record("dash", "1", {"usr/bin/sh"}), {{"usr/bin/sh", "dash instead", 0755}});
  expectSuccess(install(dash), installing(dash) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/bin/sh"), "dash instead");
  EXPECT_EQ(modeOf(root + "/usr/bin/sh"), S_IFREG | 0755);
  EXPECT_EQ(readFile(root + "/usr/bin/bash"), "bash itself");

  // An upgrade that turns the link into a linker script.
  std::string x2 = make("x2", record("libx", "2", {"usr/lib/libx.so", "usr/lib/libx.so.1"}),
                        {{"usr/lib/libx.so", "INPUT(libx.so.1)"}, {"usr/lib/libx.so.1", "the library"}});
  expectSuccess(install(x2), installing(x2) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/lib/libx.so"), "INPUT(libx.so.1)");
  EXPECT_EQ(readFile(root + "/usr/lib/libx.so.1"), "the library");

  std::string p = make("links", record("links", "1", {"usr/lib/libabs.so", "usr/lib/climb", "usr/lib/dangling",
                                                      "usr/lib/was-file"}),
                       {{"usr/lib/libabs.so", "absolute\n"},
                        {"usr/lib/climb", "climbed\n"},
                        {"usr/lib/dangling", "made"},
                        {"usr/lib/was-file", "", 0, "../target-a"}});
  expectSuccess(install(p), installing(p) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/lib/libabs.so"), "absolute\n");
  EXPECT_EQ(readFile(root + "/usr/lib/climb"), "climbed\n");
  EXPECT_EQ(readFile(root + "/usr/lib/dangling"), "made");
  EXPECT_EQ(readLink(root + "/usr/lib/was-file"), "../target-a");
  EXPECT_FALSE(exists(absDir));
  EXPECT_FALSE(exists(root + absDir));
  EXPECT_EQ(readFile(victim), "outside the root");
  EXPECT_THAT(testsupport::listDir(root), ::testing::ElementsAre("usr", "var"));
  EXPECT_THAT(testsupport::listDir(root + "/usr/lib"),
              ::testing::ElementsAre("climb", "dangling", "libabs.so", "libx.so", "libx.so.1", "was-file"));

  // bash still lists usr/bin/sh: removing dash leaves it, and bash's own
  // file was never touched.
  expectSuccess(pkg({"remove", "dash"}), "Removing package dash...\nPackage dash removed successfully\n");
  EXPECT_EQ(readFile(root + "/usr/bin/sh"), "dash instead");
  EXPECT_EQ(readFile(root + "/usr/bin/bash"), "bash itself");
}

// A device or a FIFO in a package would become an empty file in the root:
// it is refused by name, and nothing is installed.
TEST_F(InstallTest, DevicesAndFifosAreRefused) {
  std::string base = make("base", record("base", "1", {"etc/base"}), {{"etc/base", "b"}});
  expectSuccess(install(base), installing(base) + kInstalled);
  struct Case {
    std::string path;
    mode_t type;
    std::string what;
  } cases[] = {
      {"dev/null", S_IFCHR, "a character device"},
      {"dev/loop0", S_IFBLK, "a block device"},
      {"run/initctl", S_IFIFO, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.type != S_IFIFO && ::geteuid() != 0) continue;  // only root makes devices
    const std::string stem = "special" + std::to_string(c.type);
    const std::string stage = work + "/" + stem + ".stage";
    writeFile(stage + "/.pkginfo", record(stem, "1", {"usr/bin/ok", c.path}));
    writeFile(stage + "/usr/bin/ok", "ok");
    ASSERT_TRUE(base::mkdirAll(stage + "/" + c.path.substr(0, c.path.find('/')), 0755).ok());
    ASSERT_EQ(::mknod((stage + "/" + c.path).c_str(), c.type | 0644, c.type == S_IFIFO ? 0 : makedev(1, 3)), 0);
    std::string p = packStage(stage, work + "/" + stem + ".tar");
    auto before = testsupport::listDir(root);
    expectFailure(install(p), installing(p),
                  "failed to install package: failed to install files: failed to copy file " + c.path + ": " +
                      tmpdir + "/install-N/" + c.path + ": " + c.what + " cannot be installed");
    EXPECT_EQ(testsupport::listDir(root), before);
    EXPECT_FALSE(exists(root + "/usr/bin/ok"));
    EXPECT_FALSE(exists(dbDir(stem)));
  }
}

// Folders the package carries are made with its modes and owners, empty
// ones too; files and links keep its times; folders already there are left
// as they are; the record is the package's.
TEST_F(InstallTest, FoldersAndTimesComeFromThePackage) {
  const bool asRoot = ::geteuid() == 0;
  ASSERT_TRUE(base::mkdirAll(root + "/etc", 0750).ok());
  ASSERT_EQ(::chmod((root + "/etc").c_str(), 0750), 0);
  const std::string stage = work + "/tree.stage";
  const std::string info = record("tree", "1", {"root/.profile", "etc/conf", "usr/bin/tool", "usr/bin/t", "srv/data"});
  writeFile(stage + "/.pkginfo", info);
  writeFile(stage + "/root/.profile", "profile");
  writeFile(stage + "/etc/conf", "conf");
  writeFile(stage + "/usr/bin/tool", "tool", 0755);
  ASSERT_EQ(::symlink("tool", (stage + "/usr/bin/t").c_str()), 0);
  writeFile(stage + "/srv/data", "data");
  ASSERT_TRUE(base::mkdirAll(stage + "/tmp", 0755).ok());
  ASSERT_TRUE(base::mkdirAll(stage + "/var/empty", 0755).ok());
  for (auto [dir, mode] : std::initializer_list<std::pair<const char*, mode_t>>{
           {"root", 0700}, {"tmp", 01777}, {"var/empty", 0555}, {"etc", 0755}, {"usr", 0755}, {"srv", 02750}})
    ASSERT_EQ(::chmod((stage + "/" + dir).c_str(), mode), 0) << dir;
  if (asRoot) {
    ASSERT_EQ(::chown((stage + "/srv").c_str(), 1234, 5678), 0);
  }
  setTime(stage + "/usr/bin/tool", 1000000000, 123456789);
  setTime(stage + "/usr/bin/t", 1100000000);
  setTime(stage + "/etc/conf", 1200000000);
  std::string p = packStage(stage, work + "/tree.tar");

  for (mode_t umask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    ASSERT_TRUE(base::removeAll(root + "/root").ok());
    ASSERT_TRUE(base::removeAll(root + "/tmp").ok());
    expectSuccess(install(p, umask), installing(p) + kInstalled);
    EXPECT_EQ(modeOf(root + "/root"), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(root + "/tmp"), S_IFDIR | 01777);
    EXPECT_EQ(modeOf(root + "/var/empty"), S_IFDIR | 0555);
    EXPECT_EQ(modeOf(root + "/srv"), S_IFDIR | 02750);
    EXPECT_TRUE(testsupport::listDir(root + "/tmp").empty());
    EXPECT_TRUE(testsupport::listDir(root + "/var/empty").empty());
    EXPECT_EQ(modeOf(root + "/etc"), S_IFDIR | 0750);
    if (asRoot) {
      struct stat srv = lstatOf(root + "/srv");
      EXPECT_EQ(srv.st_uid, 1234u);
      EXPECT_EQ(srv.st_gid, 5678u);
      EXPECT_EQ(lstatOf(root + "/root").st_uid, 0u);
    }
    struct stat tool = lstatOf(root + "/usr/bin/tool");
    EXPECT_EQ(tool.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(tool.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(lstatOf(root + "/usr/bin/t").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(lstatOf(root + "/etc/conf").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(readFile(dbDir("tree") + "/.pkginfo"), info);
  }

  // A reinstall leaves an unchanged file in place, with the package's time.
  const ino_t ino = lstatOf(root + "/usr/bin/tool").st_ino;
  setTime(root + "/usr/bin/tool", 1500000000);
  setTime(root + "/usr/bin/t", 1500000000);
  expectSuccess(install(p), installing(p) + kInstalled);
  struct stat tool = lstatOf(root + "/usr/bin/tool");
  EXPECT_EQ(tool.st_ino, ino);
  EXPECT_EQ(tool.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(tool.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(lstatOf(root + "/usr/bin/t").st_mtim.tv_sec, 1100000000);

  // Removal takes the files, not the folders.
  expectSuccess(pkg({"remove", "tree"}), "Removing package tree...\nPackage tree removed successfully\n");
  EXPECT_FALSE(exists(root + "/usr/bin/tool"));
  EXPECT_EQ(modeOf(root + "/tmp"), S_IFDIR | 01777);
}

// A carried folder the database would count as a package, or one whose
// place holds a file or a link to no folder, is refused; a link to a folder
// (bin to usr/bin) stands for that folder.
TEST_F(InstallTest, CarriedFoldersThatCannotBeFolders) {
  writeFile(root + "/opt/file", "a file");
  ASSERT_EQ(::symlink("nowhere", (root + "/opt/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (root + "/opt/tofile").c_str()), 0);
  ASSERT_TRUE(base::mkdirAll(root + "/usr/bin", 0755).ok());
  ASSERT_EQ(::symlink("usr/bin", (root + "/bin").c_str()), 0);
  ASSERT_TRUE(base::mkdirAll(root + "/var/lib/pkgdb", 0755).ok());
  ASSERT_EQ(::symlink("var/lib/pkgdb", (root + "/db").c_str()), 0);
  struct Case {
    std::string folder;  // carried, empty
    std::string shown;   // refused as this; empty: installs
  } cases[] = {
      {"var/lib/pkgdb/glibc", "var/lib/pkgdb"},
      {"db/glibc", "db"},
      {"opt/file", "opt/file"},
      {"opt/dangling", "opt/dangling"},
      {"opt/tofile", "opt/tofile"},
      {"bin", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string stem = "carry" + std::to_string(n++);
    const std::string stage = work + "/" + stem + ".stage";
    writeFile(stage + "/.pkginfo", record(stem, "1", {"usr/share/" + stem}));
    writeFile(stage + "/usr/share/" + stem, "x");
    ASSERT_TRUE(base::mkdirAll(stage + "/" + c.folder, 0700).ok());
    std::string p = packStage(stage, work + "/" + stem + ".tar");
    auto before = testsupport::listDir(root + "/opt");
    auto r = install(p);
    if (c.shown.empty()) {
      expectSuccess(r, installing(p) + kInstalled);
      EXPECT_EQ(readLink(root + "/bin"), "usr/bin");
      EXPECT_EQ(modeOf(root + "/usr/bin"), S_IFDIR | 0755);
      continue;
    }
    expectFailure(r, installing(p), "failed to install package: failed to install files: invalid file path: " + c.shown);
    EXPECT_FALSE(exists(root + "/usr/share/" + stem));
    EXPECT_EQ(testsupport::listDir(root + "/opt"), before);
    EXPECT_EQ(readFile(root + "/opt/file"), "a file");
    EXPECT_FALSE(exists(root + "/var/lib/pkgdb/glibc"));
    EXPECT_FALSE(exists(root + "/nowhere"));
    EXPECT_EQ(pkg({"list"}).out, "No packages installed\n");
  }
}

TEST_F(InstallTest, LinkOverAFolderFailsAndLeavesNoTemporaryLink) {
  writeFile(root + "/usr/share/thing/inside", "kept");
  std::string p = make("l", record("l", "1", {"usr/share/thing"}), {{"usr/share/thing", "", 0, "other"}});
  auto r = install(p);
  expectFailure(r, installing(p),
                "failed to install package: failed to install files: failed to copy file usr/share/thing: rename " +
                    root + "/usr/share/.pkg-N " + root + "/usr/share/thing: is a directory");
  EXPECT_EQ(readFile(root + "/usr/share/thing/inside"), "kept");
  EXPECT_THAT(testsupport::listDir(root + "/usr/share"), ::testing::ElementsAre("thing"));
}

// A listed path that runs through a link of the package would copy
// whatever the link leads to, the host's files included.
TEST_F(InstallTest, NoFileIsReadThroughALinkOfThePackage) {
  std::string secret = tmp.sub("secret");
  writeFile(secret + "/key", "host secret");
  std::string p = make("sneaky", record("sneaky", "1", {"lnk", "lnk/key", "copied"}),
                       {{"lnk", "", 0, secret}, {"copied", "x"}});
  auto r = install(p);
  expectFailure(r, installing(p),
                "failed to install package: failed to install files: failed to copy file lnk/key: open " + tmpdir +
                    "/install-N/lnk/key: path runs through symbolic link " + tmpdir + "/install-N/lnk");
  EXPECT_FALSE(exists(root + "/lnk"));
  EXPECT_EQ(readFile(secret + "/key"), "host secret");
  EXPECT_THAT(testsupport::listDir(secret), ::testing::ElementsAre("key"));
  EXPECT_FALSE(exists(root + "/copied"));
}

TEST_F(InstallTest, ReinstallReplacesTheRecord) {
  std::string v1 = record("p", "1", {"a", "b"});
  std::string v2 = record("p", "2", {"b", "c"});
  std::string p1 = make("p1", v1, {{"a", "a1"}, {"b", "b1"}});
  std::string p2 = make("p2", v2, {{"b", "b2"}, {"c", "c2"}});
  expectSuccess(install(p1), installing(p1) + kInstalled);
  expectSuccess(install(p2), installing(p2) + kInstalled);
  EXPECT_EQ(readFile(dbDir("p") + "/.pkginfo"), v2);
  EXPECT_FALSE(exists(root + "/a"));  // only the old record knew it
  EXPECT_EQ(readFile(root + "/b"), "b2");
  EXPECT_EQ(readFile(root + "/c"), "c2");
  EXPECT_THAT(testsupport::listDir(dbDir("p")), ::testing::ElementsAre(".pkginfo"));
}

TEST_F(InstallTest, NameThatIsNotOneFolderIsRefusedBeforeAnyFile) {
  for (std::string name : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(name);
    std::string p = make("n" + std::to_string(name.size()) + (name == "." ? "dot" : ""), record(name, "1", {"f"}),
                         {{"f", "f"}});
    auto r = install(p);
    expectFailure(r, installing(p),
                  "failed to install package: failed to register package: invalid package name: \"" + name + "\"");
    EXPECT_FALSE(exists(root));
  }
}

TEST_F(InstallTest, EmptyFileListCreatesTheRootAndRecords) {
  std::string info = record("meta", "1", {}, {}, "", "today");
  std::string p = make("meta", info, {});
  root = tmp.sub("new/root");
  expectSuccess(install(p), installing(p) + kInstalled);
  EXPECT_EQ(readFile(dbDir("meta") + "/.pkginfo"), info);
  EXPECT_THAT(testsupport::listDir(root), ::testing::ElementsAre("var"));
}

// Many files of a few folders, in runs that switch folder, of sizes from
// nothing to several MiB: each lands whole with its own bytes, and so does
// an upgrade over them that changes every other one.
TEST_F(InstallTest, ManyFilesOfFewFoldersLandWithTheirOwnBytes) {
  auto contentOf = [](int i, int version) {
    size_t size = static_cast<size_t>(i * 131 % 4000);
    if (i % 50 == 25) size = (300u << 10) + static_cast<size_t>(i);
    if (i == 150) size = 1536u << 10;
    if (i == 200) size = 5u << 20;
    std::string c(size, '\0');
    for (size_t j = 0; j < size; ++j) c[j] = static_cast<char>((i * 7 + static_cast<int>(j) + version) % 251);
    return c;
  };
  for (int version : {0, 1}) {
    std::vector<std::string> files;
    std::vector<Entry> entries;
    for (int i = 0; i < 300; ++i) {
      std::string path = "usr/share/d" + std::to_string(i / 7 % 3) + "/f" + std::to_string(i);
      files.push_back(path);
      entries.push_back({path, contentOf(i, version * (i % 2)), 0644});
    }
    std::string p = make("many" + std::to_string(version), record("many", "1", files), entries);
    expectSuccess(install(p), installing(p) + kInstalled);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(readFile(root + "/" + files[static_cast<size_t>(i)]), contentOf(i, version * (i % 2)))
          << files[static_cast<size_t>(i)] << " after install " << version;
    EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
  }
}

TEST_F(InstallTest, RelativeRootIsTakenFromTheWorkingDirectory) {
  std::string p = make("rel", record("rel", "1", {"usr/x"}), {{"usr/x", "x"}});
  testsupport::RunOptions opts;
  opts.setEnv = {{"TMPDIR", tmpdir}};
  opts.cwd = tmp.path();
  auto r = testsupport::runPkg({"install", "--root", "sysroot/", p}, opts);
  expectSuccess(r, installing(p) + kInstalled);
  EXPECT_EQ(readFile(tmp.sub("sysroot/usr/x")), "x");
  EXPECT_TRUE(exists(tmp.sub("sysroot/var/lib/pkgdb/rel/.pkginfo")));
}

TEST_F(InstallTest, PackageWithoutRecordOrUnknownKind) {
  std::string noRecord = make("norecord", "", {{"sub/.pkginfo", record("x", "1", {})}});
  expectFailure(install(noRecord), installing(noRecord),
                "failed to install package: failed to read package info: open " + tmpdir +
                    "/install-N/.pkginfo: no such file or directory");
  writeFile(work + "/p.rpm", "x");
  expectFailure(install(work + "/p.rpm"), installing(work + "/p.rpm"),
                "failed to install package: failed to extract package: format unrecognized by filename: " + work +
                    "/p.rpm");
  expectFailure(install(work + "/none.tar"), installing(work + "/none.tar"),
                "failed to install package: failed to extract package: opening source archive: open " + work +
                    "/none.tar: no such file or directory");
  EXPECT_FALSE(exists(root + "/var"));
}

// Hard links in the package: both names get the data, whether the record
// comes first (written as read: one file with two names, also over a first
// name that is already right) or last (staged whole first, then each
// listed name copied); a link to itself has no data and installs nothing.
TEST_F(InstallTest, HardLinksInThePackage) {
  writeFile(root + "/usr/keep", "k");
  std::string v1 = make("one", record("hl", "1", {"usr/a"}), {{"usr/a", "data", 0644}});
  const std::string staged = tmpdir + "/install-N/usr/b";
  struct Case {
    std::string name;
    bool recordFirst;
    bool selfLink;
    bool overV1;  // v1 already put usr/a, with the same bytes and mode
    bool oneFile;
    std::string error;
  } cases[] = {
      {"streamed", true, false, false, true, ""},
      {"staged", false, false, false, false, ""},
      {"over-unchanged", true, false, true, true, ""},
      {"self-streamed", true, true, false, false,
       "failed to install package: failed to install files: failed to copy file usr/b: open " + staged +
           ": hard link to usr/b, which the package does not list"},
      {"self-staged", false, true, false, false,
       "failed to install package: failed to extract package: reading file in tar archive: " + staged +
           ": making hard link for: link " + staged + " " + staged + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stage = work + "/" + c.name + ".stage";
    writeFile(stage + "/.pkginfo", record("hl", "2", {"usr/a", "usr/b"}));
    writeFile(stage + "/usr/a", "data");
    ASSERT_EQ(::chmod((stage + "/usr/a").c_str(), 0644), 0);
    ASSERT_EQ(::link((stage + "/usr/a").c_str(), (stage + "/usr/b").c_str()), 0);
    std::string p = work + "/" + c.name + ".tar";
    // tar writes usr/b as a hard link to usr/a; the transform, applied to
    // link targets only, makes it one to usr/b itself.
    std::vector<std::string> args = {"-cf", p};
    if (c.selfLink) args.push_back("--transform=s,^usr/a$,usr/b,RSh");
    for (const char* m : c.recordFirst ? std::vector<const char*>{".pkginfo", "usr/a", "usr/b"}
                                       : std::vector<const char*>{"usr/a", "usr/b", ".pkginfo"})
      args.push_back(m);
    testsupport::RunOptions inStage;
    inStage.cwd = stage;
    auto tar = testsupport::runProgram("/usr/bin/tar", args, inStage);
    ASSERT_EQ(tar.status, 0) << tar.err;

    struct stat before {};
    if (c.overV1) {
      expectSuccess(install(v1), installing(v1) + kInstalled);
      ASSERT_EQ(::stat((root + "/usr/a").c_str(), &before), 0);
    }
    auto r = install(p);
    if (!c.error.empty()) {
      expectFailure(r, installing(p), c.error);
      EXPECT_THAT(testsupport::listDir(root + "/usr"), ::testing::ElementsAre("keep"));
      EXPECT_FALSE(exists(dbDir("hl")));
      continue;
    }
    expectSuccess(r, installing(p) + kInstalled);
    struct stat a {}, b {};
    ASSERT_EQ(::stat((root + "/usr/a").c_str(), &a), 0);
    ASSERT_EQ(::stat((root + "/usr/b").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino == b.st_ino, c.oneFile);
    EXPECT_EQ(a.st_nlink, c.oneFile ? 2u : 1u);
    EXPECT_EQ(readFile(root + "/usr/a"), "data");
    EXPECT_EQ(readFile(root + "/usr/b"), "data");
    EXPECT_EQ(modeOf(root + "/usr/b"), S_IFREG | 0644);
    if (c.overV1) {
      EXPECT_EQ(a.st_ino, before.st_ino);  // left in place, not rewritten
    }
    auto rm = pkg({"remove", "hl"});
    ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  }
}

// Whether users other than the owner may search every folder on the way
// to path and path itself.
bool othersCanReach(const std::string& path) {
  for (std::string p = path; !p.empty() && p != "/"; p = p.substr(0, p.rfind('/'))) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// A package folder that lets its owner in but not list it (mode 0311)
// binds an unprivileged installer: both temporary directories must still
// go. Root ignores such modes, so the run drops to an unprivileged user.
TEST_F(InstallTest, FolderThatCannotBeListedIsStillCleanedUp) {
  std::string stage = work + "/locked.stage";
  writeFile(stage + "/.pkginfo", record("locked", "1", {"d/f"}));
  writeFile(stage + "/d/f", "f");
  ASSERT_EQ(::chmod((stage + "/d").c_str(), 0311), 0);
  std::string p = work + "/locked.tar";
  testsupport::RunOptions inStage;
  inStage.cwd = stage;
  auto tar = testsupport::runProgram("/usr/bin/tar", {"-cf", p, ".pkginfo", "d"}, inStage);
  ASSERT_EQ(tar.status, 0) << tar.err;

  std::string program = testsupport::pkgBinary();
  std::vector<std::string> args = {"install", "--root", root, p};
  if (::geteuid() == 0) {
    for (const auto& d : {tmp.path(), tmpdir, work}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    if (!othersCanReach(program) || !othersCanReach(tmp.path())) GTEST_SKIP() << "not reachable by other users";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  testsupport::RunOptions opts;
  opts.setEnv = {{"TMPDIR", tmpdir}};
  expectSuccess(testsupport::runProgram(program, args, opts), installing(p) + kInstalled);
  EXPECT_EQ(readFile(root + "/d/f"), "f");
}

// A record write that fails (here at the file-size limit) leaves the
// previous record whole, and no temporary file beside it.
TEST_F(InstallTest, FailedRecordWriteKeepsThePreviousRecord) {
  std::string v1 = record("big", "1", {"f"});
  std::string p1 = make("big1", v1, {{"f", "one"}});
  expectSuccess(install(p1), installing(p1) + kInstalled);

  // Raw tabs in the package become two-byte escapes in the record, so the
  // package's files stay under the limit while the record does not.
  std::string tabs(60000, '\t');
  std::string p2 = make("big2", record("big", "2", {"f"}, {}, tabs), {{"f", "two"}});
  testsupport::RunOptions opts;
  opts.setEnv = {{"TMPDIR", tmpdir}};
  auto r = testsupport::runProgram(
      "/bin/sh", {"-c", "trap '' XFSZ; exec prlimit --fsize=100000 \"$0\" install --root \"$1\" \"$2\"",
                  testsupport::pkgBinary(), root, p2},
      opts);
  expectFailure(r, installing(p2),
                "failed to install package: failed to register package: write " + dbDir("big") +
                    "/.pkg-N: file too large");
  EXPECT_EQ(readFile(dbDir("big") + "/.pkginfo"), v1);
  EXPECT_THAT(testsupport::listDir(dbDir("big")), ::testing::ElementsAre(".pkginfo"));
  EXPECT_EQ(readFile(root + "/f"), "one");  // all or nothing
}

}  // namespace
}  // namespace pkgtest

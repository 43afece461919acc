// Install and remove as transactions, through the pkg binary: hostile
// packages and roots, all-or-nothing installs, upgrades and shared files,
// concurrent runs, signals and kill -9.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "installer/e2e_fixture.h"

extern char** environ;

namespace pkgtest {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;
using ::testing::HasSubstr;

// A pkg run in the background, its output going to files.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& outDir) {
    out_ = outDir + "/out-" + std::to_string(counter_) + ".txt";
    err_ = outDir + "/err-" + std::to_string(counter_++) + ".txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> store = {testsupport::pkgBinary()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {"TMPDIR=" + tmpdir, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Stop signals start at their defaults, as from a terminal: a test run
    // as a background job inherits SIGINT ignored, and pkg keeps what was
    // ignored at its start.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (done_) return false;
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) finish(ws);
    return !done_;
  }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    if (!done_) {
      int ws = 0;
      if (::waitpid(pid_, &ws, 0) == pid_) finish(ws);
    }
    return status_;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  void finish(int ws) {
    done_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string out_, err_;
};

// Waits until pred holds (up to 20 s).
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A package made by tar whose record comes first, with count files of
// size bytes each below usr/share/big.
std::string bigPackage(const std::string& work, const std::string& stem, const std::string& name,
                       const std::string& version, int count, size_t size) {
  std::vector<Entry> entries;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    std::string p = "usr/share/big/f" + std::to_string(i);
    files.push_back(p);
    entries.push_back({p, std::string(size, static_cast<char>('a' + i % 26)) + version});
  }
  return makePackage(work, stem, Kind::Tar, record(name, version, files), entries);
}

using HostileTest = PkgE2E;

// Links inside the root, made by a package or already there, are followed
// as the system under the root would follow them: an absolute target is
// a path below the root and ".." stops at the root.
TEST_F(HostileTest, LinksInTheRootAreResolvedInsideIt) {
  const std::string host = tmp.sub("host");  // stands for the running system's folders
  writeFile(host + "/victim", "the host's own");
  const std::string climb = "../../../../../../../../../../../.." + host;
  struct Case {
    std::string what;
    std::function<void()> prepare;  // on the root, before package B
    std::string file;               // what package B ships
    std::string landsAt;            // inside the root; empty: B fails with message
    std::string message;
  } cases[] = {
      {"package link, absolute",
       [&] {
         std::string a = make("a1", record("a", "1", {"usr/lib"}), {{"usr/lib", "", 0, host}});
         expectSuccess(install(a), installing(a) + kInstalled);
         ASSERT_TRUE(base::mkdirAll(root + host, 0755).ok());
       },
       "usr/lib/victim", host.substr(1) + "/victim", ""},
      {"package link, climbing",
       [&] {
         std::string a = make("a2", record("a", "1", {"usr/lib"}), {{"usr/lib", "", 0, climb}});
         expectSuccess(install(a), installing(a) + kInstalled);
         ASSERT_TRUE(base::mkdirAll(root + host, 0755).ok());
       },
       "usr/lib/victim", host.substr(1) + "/victim", ""},
      {"root link to a folder the root has",
       [&] {
         ASSERT_TRUE(base::mkdirAll(root + "/var", 0755).ok());
         ASSERT_TRUE(base::mkdirAll(root + "/run", 0755).ok());
         ASSERT_EQ(::symlink("/run", (root + "/var/run").c_str()), 0);
       },
       "var/run/victim", "run/victim", ""},
      {"root link to a folder only the host has",
       [&] {
         ASSERT_TRUE(base::mkdirAll(root + "/var", 0755).ok());
         ASSERT_EQ(::symlink(host.c_str(), (root + "/var/run").c_str()), 0);
       },
       "var/run/victim", "",
       "failed to install files: failed to create directory " + root + "/var/run: mkdir " + root +
           "/var/run: file exists"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::removeAll(root).ok());
    ASSERT_TRUE(base::mkdirAll(root, 0755).ok());
    c.prepare();
    std::string b = make("b" + std::to_string(n++), record("b", "1", {c.file}), {{c.file, "package b"}});
    auto before = snapshot(root);
    auto r = install(b);
    EXPECT_EQ(readFile(host + "/victim"), "the host's own");
    EXPECT_THAT(testsupport::listDir(host), ::testing::ElementsAre("victim"));
    if (c.landsAt.empty()) {
      expectFailure(r, installing(b), "failed to install package: " + c.message);
      EXPECT_EQ(snapshot(root), before);
      continue;
    }
    expectSuccess(r, installing(b) + kInstalled);
    EXPECT_EQ(readFile(root + "/" + c.landsAt), "package b");
    expectSuccess(pkg({"remove", "b"}), removed("b"));
    EXPECT_FALSE(exists(root + "/" + c.landsAt));
    EXPECT_EQ(readFile(host + "/victim"), "the host's own");
  }
}

// A record, in a package or in the database, is read only when it is a
// regular file of sane size: never through a link, never from a device
// or a FIFO, which would hang or exhaust memory.
TEST_F(HostileTest, RecordsThatAreNotRegularFiles) {
  const std::string hostFile = tmp.sub("host-passwd");
  writeFile(hostFile, record("host", "1", {"etc/passwd"}));
  const std::string fifo = tmp.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  writeFile(root + "/etc/passwd", "root:x:0:0\n");

  for (const std::string& target : {hostFile, std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(target);
    // In a package: the record entry is a link.
    std::string p = make("link" + std::to_string(target.size()), "",
                         {{".pkginfo", "", 0, target}, {"etc/passwd", "evil"}});
    testsupport::RunOptions opts;
    opts.setEnv = {{"TMPDIR", tmpdir}};
    opts.timeoutSeconds = 30;
    auto r = testsupport::runPkg({"install", "--root", root, p}, opts);
    EXPECT_FALSE(r.timedOut);
    expectFailure(r, installing(p),
                  "failed to install package: failed to read package info: open " + tmpdir +
                      "/install-N/.pkginfo: is a symbolic link, not a regular file");

    // In the database.
    ASSERT_TRUE(base::mkdirAll(dbDir("p"), 0755).ok());
    ::unlink((dbDir("p") + "/.pkginfo").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (dbDir("p") + "/.pkginfo").c_str()), 0);
    std::string refusal = "open " + dbDir("p") + "/.pkginfo: is a symbolic link, not a regular file";
    r = pkg({"info", "p"});
    EXPECT_FALSE(r.timedOut);
    expectFailure(r, "", "failed to get package info: " + refusal);
    expectFailure(pkg({"remove", "p"}), "Removing package p...\n",
                  "failed to remove package: package not found: " + refusal);
  }
  // A record that is itself a FIFO, and one far larger than any record.
  ::unlink((dbDir("p") + "/.pkginfo").c_str());
  ASSERT_EQ(::mkfifo((dbDir("p") + "/.pkginfo").c_str(), 0644), 0);
  expectFailure(pkg({"info", "p"}), "",
                "failed to get package info: read " + dbDir("p") + "/.pkginfo: not a regular file");
  ::unlink((dbDir("p") + "/.pkginfo").c_str());
  writeFile(dbDir("p") + "/.pkginfo", "name = \"p\"\n");
  ASSERT_EQ(::truncate((dbDir("p") + "/.pkginfo").c_str(), (int64_t{64} << 20) + 1), 0);
  expectFailure(pkg({"info", "p"}), "",
                "failed to get package info: read " + dbDir("p") +
                    "/.pkginfo: larger than the 64 MiB a record may have");
  EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0\n");
  EXPECT_EQ(readFile(hostFile), record("host", "1", {"etc/passwd"}));
}

// A package cannot write into the database, by name or through a link, so
// it can never forge another package's record.
TEST_F(HostileTest, FilesInsideTheDatabaseAreRefused) {
  writeFile(root + "/etc/passwd", "root:x:0:0\n");
  std::string a = make("a", record("a", "1", {"usr/bin/a"}), {{"usr/bin/a", "a"}});
  expectSuccess(install(a), installing(a) + kInstalled);
  ASSERT_EQ(::symlink("/var/lib/pkgdb", (root + "/data").c_str()), 0);
  const std::string forged = record("a", "1", {"etc/passwd"});
  struct Case {
    std::string entry;
    std::string shown;
  } cases[] = {
      {"var/lib/pkgdb/a/.pkginfo", "var/lib/pkgdb/a/.pkginfo"},
      {"/var/lib/pkgdb/.lock", "/var/lib/pkgdb/.lock"},
      {"./var/lib//pkgdb/new/.pkginfo", "var/lib/pkgdb/new/.pkginfo"},
      {"var/lib/pkgdb", "var/lib/pkgdb"},
      {"data/a/.pkginfo", "data/a/.pkginfo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string stem = "forge" + std::to_string(n++);
    std::string p = make(stem, record(stem, "1", {"usr/bin/" + stem, c.entry}),
                         {{"usr/bin/" + stem, "x"}, {c.entry, forged}});
    auto before = snapshot(root);
    expectFailure(install(p), installing(p), "failed to install package: failed to install files: invalid file path: " + c.shown);
    EXPECT_EQ(snapshot(root), before);
  }
  expectSuccess(pkg({"remove", "a"}), removed("a"));
  EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0\n");
}

using TransactionTest = PkgE2E;

// A failure anywhere, found while reading the package, leaves the root
// exactly as it was: no file written, none overwritten, no folder made,
// no temporary file, no record.
TEST_F(TransactionTest, FailedInstallLeavesTheRootAsItWas) {
  std::string o = make("o", record("o", "1", {"usr/share/shared"}), {{"usr/share/shared", "o's own"}});
  expectSuccess(install(o), installing(o) + kInstalled);
  struct Case {
    std::string what;
    std::string name;
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {"missing file", "b", {"usr/lib/new/one", "usr/share/shared", "usr/lib/new/missing"},
       "failed to install files: failed to copy file usr/lib/new/missing: open " + tmpdir +
           "/install-N/usr/lib/new/missing: no such file or directory"},
      {"late invalid entry", "b", {"usr/lib/new/one", "usr/share/shared", "../../etc/x"},
       "failed to install files: invalid file path: ../../etc/x"},
      {"missing before invalid", "b", {"usr/lib/new/one", "absent", "usr/share/shared", ".."},
       "failed to install files: failed to copy file absent: open " + tmpdir +
           "/install-N/absent: no such file or directory"},
      {"bad name", "../evil", {"usr/lib/new/one", "usr/share/shared"},
       "failed to register package: invalid package name: \"../evil\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = make("fail" + std::to_string(n++), record(c.name, "1", c.files),
                         {{"usr/lib/new/one", "one"}, {"usr/share/shared", "b's"}, {"usr/lib/new/two", "two"}});
    auto before = snapshot(root);
    expectFailure(install(p), installing(p), "failed to install package: " + c.message);
    EXPECT_EQ(snapshot(root), before);
  }
}

// A full disk during the install leaves the root byte for byte as it was.
// The root is a small tmpfs, which only root may mount.
TEST_F(TransactionTest, FullDiskLeavesTheRootByteForByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  root = tmp.sub("disk");
  ASSERT_TRUE(base::mkdirAll(root, 0755).ok());
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{root};

  std::string o = make("o", record("o", "1", {"etc/o.conf"}), {{"etc/o.conf", "o"}});
  expectSuccess(install(o), installing(o) + kInstalled);
  // Files are written on several threads; the big one comes first in the
  // archive and is too large to be handed to one, so it meets the full
  // disk alone, and is taken back at once, before the others are read.
  std::string stage = work + "/big.stage";
  writeFile(stage + "/.pkginfo", record("big", "2", {"usr/share/big/a", "usr/share/big/huge", "etc/o.conf"}));
  writeFile(stage + "/usr/share/big/huge", std::string(5000000, 'h'));
  writeFile(stage + "/usr/share/big/a", std::string(100000, 'a'));
  writeFile(stage + "/etc/o.conf", "replaced");
  std::string p = work + "/big.tar";
  testsupport::RunOptions inStage;
  inStage.cwd = stage;
  auto made = testsupport::runProgram(
      "/usr/bin/tar", {"-cf", p, ".pkginfo", "usr/share/big/huge", "usr/share/big/a", "etc/o.conf"}, inStage);
  ASSERT_EQ(made.status, 0) << made.err;
  auto before = snapshot(root);
  expectFailure(install(p), installing(p),
                "failed to install package: failed to install files: failed to copy file usr/share/big/huge: write " +
                    root + "/usr/share/big/huge: no space left on device");
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(readFile(root + "/etc/o.conf"), "o");
}

// Installing a recorded name again removes what only the old record
// listed, but never a file another package lists.
TEST_F(TransactionTest, UpgradeRemovesWhatOnlyTheOldRecordListed) {
  std::string other = make("other", record("other", "1", {"usr/share/common"}), {{"usr/share/common", "common"}});
  expectSuccess(install(other), installing(other) + kInstalled);
  std::vector<std::string> v1 = {"usr/bin/p", "usr/share/p/old.mo", "/usr/share/common", "etc/p.conf"};
  std::vector<std::string> v2 = {"usr/bin/p", "usr/share/p/new.mo"};
  std::string p1 = make("p1", record("p", "1", v1),
                        {{"usr/bin/p", "p1"}, {"usr/share/p/old.mo", "old"}, {"usr/share/common", "p's"}, {"etc/p.conf", "c"}});
  std::string p2 = make("p2", record("p", "2", v2), {{"usr/bin/p", "p2"}, {"usr/share/p/new.mo", "new"}});
  expectSuccess(install(p1), installing(p1) + kInstalled);
  expectSuccess(install(p2), installing(p2) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/bin/p"), "p2");
  EXPECT_EQ(readFile(root + "/usr/share/p/new.mo"), "new");
  EXPECT_FALSE(exists(root + "/usr/share/p/old.mo"));
  EXPECT_FALSE(exists(root + "/etc/p.conf"));
  EXPECT_EQ(readFile(root + "/usr/share/common"), "p's");  // listed by other too
  EXPECT_EQ(readFile(dbDir("p") + "/.pkginfo"), record("p", "2", v2));
  // And back down.
  expectSuccess(install(p1), installing(p1) + kInstalled);
  EXPECT_FALSE(exists(root + "/usr/share/p/new.mo"));
  EXPECT_EQ(readFile(root + "/usr/share/p/old.mo"), "old");
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// The old record's paths count cleaned, however spelled and however often
// listed, whether the record is as pkg writes it or was edited by hand.
TEST_F(TransactionTest, UpgradeComparesTheOldPathsCleaned) {
  std::vector<std::string> v1 = {"./usr/bin/p", "usr//share/p/kept/", "usr/share/p/gone", "/usr/share/p/gone",
                                 "usr/share/x/../p/also-gone"};
  std::vector<std::string> v2 = {"usr/bin/p", "usr/share/p/kept"};
  std::string p1 = make("p1", record("p", "1", v1),
                        {{"usr/bin/p", "p1"}, {"usr/share/p/kept", "k1"}, {"usr/share/p/gone", "g"},
                         {"usr/share/p/also-gone", "a"}});
  std::string p2 = make("p2", record("p", "2", v2), {{"usr/bin/p", "p2"}, {"usr/share/p/kept", "k2"}});
  for (bool byHand : {false, true}) {
    SCOPED_TRACE(byHand ? "old record edited by hand" : "old record as written");
    expectSuccess(install(p1), installing(p1) + kInstalled);
    if (byHand) {
      std::string text = "# edited\nname = 'p'\nfiles = [\n";
      for (const auto& f : v1) text += "  \"" + f + "\",\n";
      writeFile(dbDir("p") + "/.pkginfo", text + "]\n");
    }
    expectSuccess(install(p2), installing(p2) + kInstalled);
    EXPECT_EQ(readFile(root + "/usr/bin/p"), "p2");
    EXPECT_EQ(readFile(root + "/usr/share/p/kept"), "k2");
    EXPECT_FALSE(exists(root + "/usr/share/p/gone"));
    EXPECT_FALSE(exists(root + "/usr/share/p/also-gone"));
    EXPECT_EQ(readFile(dbDir("p") + "/.pkginfo"), record("p", "2", v2));
  }
}

// Removal keeps paths another record lists (compared cleaned), and checks
// every entry before deleting any.
TEST_F(TransactionTest, RemoveKeepsFilesAnotherPackageLists) {
  std::string p = make("p", record("p", "1", {"usr/a", "usr/shared", "/usr/x/../shared2"}),
                       {{"usr/a", "a"}, {"usr/shared", "s"}, {"usr/shared2", "s2"}});
  std::string q = make("q", record("q", "1", {"./usr/shared", "usr/shared2"}), {{"usr/shared", "s"}, {"usr/shared2", "s2"}});
  expectSuccess(install(p), installing(p) + kInstalled);
  expectSuccess(install(q), installing(q) + kInstalled);
  expectSuccess(pkg({"remove", "p"}), removed("p"));
  EXPECT_FALSE(exists(root + "/usr/a"));
  EXPECT_TRUE(exists(root + "/usr/shared"));
  EXPECT_TRUE(exists(root + "/usr/shared2"));
  expectSuccess(pkg({"remove", "q"}), removed("q"));
  EXPECT_FALSE(exists(root + "/usr/shared"));
  EXPECT_FALSE(exists(root + "/usr/shared2"));

  writeFile(root + "/x", "x");
  writeFile(root + "/y", "y");
  std::string bad = record("bad", "1", {"x", "y", "z/../../outside"});
  writeFile(dbDir("bad") + "/.pkginfo", bad);
  expectFailure(pkg({"remove", "bad"}), "Removing package bad...\n",
                "failed to remove package: failed to remove files: failed to remove file z/../../outside: invalid "
                "file path: ../outside");
  EXPECT_TRUE(exists(root + "/x"));
  EXPECT_TRUE(exists(root + "/y"));
  EXPECT_EQ(readFile(dbDir("bad") + "/.pkginfo"), bad);
}

// With lib a link to usr/lib, lib/x and usr/lib/x are one file: moving it
// from one spelling to the other in an upgrade, or removing the package
// that spells it the other way, must not delete it.
TEST_F(TransactionTest, PathsThatMeetThroughALinkAreOneFile) {
  ASSERT_TRUE(base::mkdirAll(root + "/usr/lib", 0755).ok());
  ASSERT_EQ(::symlink("usr/lib", (root + "/lib").c_str()), 0);
  std::string v1 = make("m1", record("m", "1", {"lib/libm.so"}), {{"lib/libm.so", "one"}});
  std::string v2 = make("m2", record("m", "2", {"usr/lib/libm.so"}), {{"usr/lib/libm.so", "two"}});
  expectSuccess(install(v1), installing(v1) + kInstalled);
  expectSuccess(install(v2), installing(v2) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/lib/libm.so"), "two");

  std::string q = make("q", record("q", "1", {"lib/libq.so"}), {{"lib/libq.so", "q"}});
  std::string r = make("r", record("r", "1", {"usr/lib/libq.so"}), {{"usr/lib/libq.so", "q"}});
  expectSuccess(install(q), installing(q) + kInstalled);
  expectSuccess(install(r), installing(r) + kInstalled);
  expectSuccess(pkg({"remove", "q"}), removed("q"));
  EXPECT_EQ(readFile(root + "/usr/lib/libq.so"), "q");
  expectSuccess(pkg({"remove", "r"}), removed("r"));
  EXPECT_FALSE(exists(root + "/usr/lib/libq.so"));
}

// Two paths of one package that meet, through a link of the root, in a
// folder the install makes: the later in list order is the one left,
// whichever spelling makes the folder and whichever comes first in the
// archive, and nothing temporary stays.
TEST_F(TransactionTest, PathsThatMeetInAFolderTheInstallMakes) {
  struct Case {
    std::string what;
    std::vector<std::string> listed, archived;
    bool carried;  // the archive holds the folder itself before its files
    std::string left;
  } cases[] = {
      {"made by its own path, listed first", {"usr/lib/new/x", "lib/new/x"}, {"usr/lib/new/x", "lib/new/x"}, false,
       "lib"},
      {"made by its own path, listed last", {"lib/new/x", "usr/lib/new/x"}, {"usr/lib/new/x", "lib/new/x"}, false,
       "usr"},
      {"made through the link, listed first", {"lib/new/x", "usr/lib/new/x"}, {"lib/new/x", "usr/lib/new/x"}, false,
       "usr"},
      {"made through the link, listed last", {"usr/lib/new/x", "lib/new/x"}, {"lib/new/x", "usr/lib/new/x"}, false,
       "lib"},
      {"a folder of the package, listed last", {"lib/new/x", "usr/lib/new/x"}, {"usr/lib/new/x", "lib/new/x"}, true,
       "usr"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::removeAll(root).ok());
    ASSERT_TRUE(base::mkdirAll(root + "/usr/lib", 0755).ok());
    ASSERT_EQ(::symlink("usr/lib", (root + "/lib").c_str()), 0);
    const std::string stage = work + "/meet" + std::to_string(n) + ".stage";
    writeFile(stage + "/.pkginfo", record("meet", "1", c.listed));
    writeFile(stage + "/usr/lib/new/x", "usr");
    writeFile(stage + "/lib/new/x", "lib");
    std::vector<std::string> args = {"-cf", work + "/meet" + std::to_string(n++) + ".tar", "--no-recursion", ".pkginfo"};
    if (c.carried) args.push_back(c.archived[0].substr(0, c.archived[0].rfind('/')));
    for (const auto& a : c.archived) args.push_back(a);
    testsupport::RunOptions inStage;
    inStage.cwd = stage;
    auto made = testsupport::runProgram("/usr/bin/tar", args, inStage);
    ASSERT_EQ(made.status, 0) << made.err;
    expectSuccess(install(args[1]), installing(args[1]) + kInstalled);
    EXPECT_EQ(readFile(root + "/usr/lib/new/x"), c.left);
    EXPECT_EQ(testsupport::listDir(root + "/usr/lib/new"), std::vector<std::string>{"x"});
    EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
  }
}

// A package that replaces a link its own paths go through: each file is
// renamed in the folder its temporary was written in, whatever the link
// says by then, and no temporary is left.
TEST_F(TransactionTest, ReplacingALinkOnTheWayOfItsOwnPaths) {
  ASSERT_TRUE(base::mkdirAll(root + "/usr/lib/sub.1", 0755).ok());
  ASSERT_TRUE(base::mkdirAll(root + "/usr/lib/sub.2", 0755).ok());
  ASSERT_EQ(::symlink("sub.1", (root + "/usr/lib/sub").c_str()), 0);
  ASSERT_EQ(::symlink("usr/lib", (root + "/lib").c_str()), 0);
  std::string p = make("flip", record("flip", "1", {"usr/lib/sub", "lib/sub/x", "lib/sub/y"}),
                       {{"usr/lib/sub", "", 0, "sub.2"}, {"lib/sub/x", "x"}, {"lib/sub/y", "y"}});
  expectSuccess(install(p), installing(p) + kInstalled);
  EXPECT_EQ(readLink(root + "/usr/lib/sub"), "sub.2");
  EXPECT_EQ(readFile(root + "/usr/lib/sub.1/x"), "x");
  EXPECT_EQ(readFile(root + "/usr/lib/sub.1/y"), "y");
  EXPECT_THAT(temporaries(root), ::testing::IsEmpty());

  // Killed after the link was replaced and before the files were renamed:
  // the next run finds their folder by its own path, not through the link.
  if (!canTrace()) GTEST_SKIP() << "strace cannot stop the run at its second rename here";
  ASSERT_TRUE(base::removeAll(root).ok());
  ASSERT_TRUE(base::mkdirAll(root + "/usr/lib/sub.1", 0755).ok());
  ASSERT_TRUE(base::mkdirAll(root + "/usr/lib/sub.2", 0755).ok());
  ASSERT_EQ(::symlink("sub.1", (root + "/usr/lib/sub").c_str()), 0);
  ASSERT_EQ(::symlink("usr/lib", (root + "/lib").c_str()), 0);
  auto killed = killedAt("renameat", {"install", p}, 2);
  ASSERT_NE(killed.status, 0) << killed.out << killed.err;
  ASSERT_EQ(readLink(root + "/usr/lib/sub"), "sub.2");
  ASSERT_FALSE(exists(root + "/usr/lib/sub.1/x"));
  std::string other = make("other", record("other", "1", {"etc/other"}), {{"etc/other", "o"}});
  auto next = install(other);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "Finished an interrupted installation of flip\n");
  EXPECT_EQ(readFile(root + "/usr/lib/sub.1/x"), "x");
  EXPECT_EQ(readFile(root + "/usr/lib/sub.1/y"), "y");
  EXPECT_THAT(temporaries(root), ::testing::IsEmpty());
}

// A reinstall compares what is already right instead of replacing it: the
// same file stays, and a changed one is replaced.
TEST_F(TransactionTest, ReinstallKeepsWhatIsAlreadyRight) {
  std::string p1 = make("k1", record("k", "1", {"a", "b", "l"}), {{"a", "same", 0644}, {"b", "old", 0644}, {"l", "", 0, "a"}});
  std::string p2 = make("k2", record("k", "2", {"a", "b", "l"}), {{"a", "same", 0644}, {"b", "new", 0644}, {"l", "", 0, "a"}});
  expectSuccess(install(p1), installing(p1) + kInstalled);
  struct stat a1, b1;
  ASSERT_EQ(::stat((root + "/a").c_str(), &a1), 0);
  ASSERT_EQ(::stat((root + "/b").c_str(), &b1), 0);
  expectSuccess(install(p2), installing(p2) + kInstalled);
  struct stat a2, b2;
  ASSERT_EQ(::stat((root + "/a").c_str(), &a2), 0);
  ASSERT_EQ(::stat((root + "/b").c_str(), &b2), 0);
  EXPECT_EQ(a1.st_ino, a2.st_ino);
  EXPECT_NE(b1.st_ino, b2.st_ino);
  EXPECT_EQ(readFile(root + "/b"), "new");
  EXPECT_EQ(readLink(root + "/l"), "a");
  // A mode that changed is a change.
  std::string p3 = make("k3", record("k", "3", {"a"}), {{"a", "same", 0755}});
  expectSuccess(install(p3), installing(p3) + kInstalled);
  EXPECT_EQ(testsupport::modeOf(root + "/a"), S_IFREG | 0755);
}

// The payload is read once, so a named pipe serves as a package; the
// record need not come first.
TEST_F(TransactionTest, PackageIsReadOnce) {
  std::string p = make("piped", record("piped", "1", {"usr/bin/t"}), {{"usr/bin/t", "tool", 0755}});
  std::string fifo = work + "/piped.tar";
  std::string bytes = readFile(p);
  ASSERT_EQ(::unlink(p.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  });
  auto r = install(fifo);
  writer.join();
  expectSuccess(r, installing(fifo) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/bin/t"), "tool");

  // The record last: tar is given the payload first.
  std::string stage = work + "/last.stage";
  writeFile(stage + "/.pkginfo", record("last", "1", {"usr/bin/l", "usr/bin/ln"}));
  writeFile(stage + "/usr/bin/l", "l", 0750);
  ASSERT_EQ(::symlink("l", (stage + "/usr/bin/ln").c_str()), 0);
  for (Kind kind : {Kind::Tar, Kind::Zip}) {
    SCOPED_TRACE(kindName(kind));
    std::string out = work + "/last" + ending(kind);
    testsupport::RunOptions inStage;
    inStage.cwd = stage;
    auto made = kind == Kind::Tar ? testsupport::runProgram("/usr/bin/tar", {"-cf", out, "usr", ".pkginfo"}, inStage)
                                  : testsupport::runProgram("/usr/bin/zip", {"-q", "-r", "-y", out, "usr", ".pkginfo"}, inStage);
    ASSERT_EQ(made.status, 0) << made.err;
    expectSuccess(install(out), installing(out) + kInstalled);
    EXPECT_EQ(readFile(root + "/usr/bin/l"), "l");
    EXPECT_EQ(testsupport::modeOf(root + "/usr/bin/l"), S_IFREG | 0750);
    EXPECT_EQ(readLink(root + "/usr/bin/ln"), "l");
  }
}

// Holes of a sparse file stay holes.
TEST_F(TransactionTest, SparseFilesStaySparse) {
  std::string stage = work + "/sparse.stage";
  writeFile(stage + "/.pkginfo", record("sparse", "1", {"var/disk.img"}));
  writeFile(stage + "/var/disk.img", "start");
  const off_t size = off_t{4} << 30;
  ASSERT_EQ(::truncate((stage + "/var/disk.img").c_str(), size), 0);
  std::string out = work + "/sparse.tar.gz";
  testsupport::RunOptions inStage;
  inStage.cwd = stage;
  auto made = testsupport::runProgram("/usr/bin/tar", {"-S", "-czf", out, ".pkginfo", "var"}, inStage);
  ASSERT_EQ(made.status, 0) << made.err;
  expectSuccess(install(out), installing(out) + kInstalled);
  struct stat st;
  ASSERT_EQ(::stat((root + "/var/disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

using ConcurrencyTest = PkgE2E;

// Two installs into one root at once: an upgrade that removes files only
// its old record listed, and a package that lists those files too. In
// either order those files must stay.
TEST_F(ConcurrencyTest, TwoInstallsInOneRootKeepEachOthersFiles) {
  const int kFiles = 300;
  std::vector<std::string> old;
  std::vector<Entry> oldEntries;
  for (int i = 0; i < kFiles; ++i) {
    old.push_back("usr/share/x/f" + std::to_string(i));
    oldEntries.push_back({old.back(), "x1"});
  }
  std::string x1 = makePackage(work, "x1", Kind::Tar, record("x", "1", old), oldEntries);
  std::string x2 = makePackage(work, "x2", Kind::Tar, record("x", "2", {"usr/bin/x"}), {{"usr/bin/x", "x2"}});
  std::vector<Entry> yEntries = oldEntries;
  for (auto& e : yEntries) e.content = "y";
  std::string y = makePackage(work, "y", Kind::Tar, record("y", "1", old), yEntries);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(base::removeAll(root).ok());
    expectSuccess(install(x1), installing(x1) + kInstalled);
    Background upgrade({"install", "--root", root, x2}, tmpdir, work);
    Background other({"install", "--root", root, y}, tmpdir, work);
    EXPECT_EQ(upgrade.wait(), 0) << upgrade.err();
    EXPECT_EQ(other.wait(), 0) << other.err();
    for (const auto& f : old) ASSERT_TRUE(exists(root + "/" + f)) << f;
    EXPECT_EQ(readFile(dbDir("y") + "/.pkginfo"), record("y", "1", old));
    EXPECT_EQ(readFile(root + "/usr/bin/x"), "x2");
    EXPECT_EQ(temporaries(root), std::vector<std::string>{});
  }
}

// A second pkg waits for the lock; it says so once, on a terminal only.
TEST_F(ConcurrencyTest, SecondRunWaitsForTheLock) {
  std::string p = make("w", record("w", "1", {"usr/bin/w"}), {{"usr/bin/w", "w"}});
  ASSERT_TRUE(base::mkdirAll(root + "/var/lib/pkgdb", 0755).ok());
  int lock = ::open((root + "/var/lib/pkgdb/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  Background waiting({"install", "--root", root, p}, tmpdir, work);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(waiting.running());
  EXPECT_FALSE(exists(root + "/usr/bin/w"));
  ::flock(lock, LOCK_UN);
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_EQ(waiting.out(), installing(p) + kInstalled);
  EXPECT_EQ(waiting.err(), "");  // not a terminal

  // On a terminal (script gives the run one), the line shows once.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::string cmd = "TMPDIR=" + tmpdir + " " + testsupport::pkgBinary() + " install --root " + root + " " + p;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::flock(lock, LOCK_UN);
  });
  auto r = testsupport::runProgram("/usr/bin/script", {"-qec", cmd, "/dev/null"});
  release.join();
  ::close(lock);
  EXPECT_EQ(r.status, 0);
  std::string shown = r.out;
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  EXPECT_EQ(shown, installing(p) + "Waiting for the package database lock held by another pkg...\n" + kInstalled);
}

// Writes the first half of a package into a FIFO, so a pkg reading it is
// caught in the middle of its install; the rest on finish().
class HalfFedPackage {
 public:
  HalfFedPackage(const std::string& package, const std::string& fifo) : fifo_(fifo), bytes_(readFile(package)) {
    ::signal(SIGPIPE, SIG_IGN);
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    writer_ = std::thread([this] {
      int fd = ::open(fifo_.c_str(), O_WRONLY);
      if (fd < 0) return;
      size_t half = bytes_.size() / 2;
      (void)!::write(fd, bytes_.data(), half);
      while (!finish_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (feedRest_.load()) (void)!::write(fd, bytes_.data() + half, bytes_.size() - half);
      ::close(fd);
    });
  }
  ~HalfFedPackage() { finish(false); }
  void finish(bool feedRest) {
    feedRest_ = feedRest;
    finish_ = true;
    if (writer_.joinable()) writer_.join();
  }

 private:
  std::string fifo_;
  std::string bytes_;
  std::atomic<bool> finish_{false};
  std::atomic<bool> feedRest_{false};
  std::thread writer_;
};

using InterruptTest = PkgE2E;

// SIGINT, SIGTERM and SIGHUP in the middle of an install: the step is
// undone, the temporary files go, the run ends with 128 + the signal.
TEST_F(InterruptTest, SignalMidInstallUndoesEverything) {
  std::string o = make("o", record("o", "1", {"etc/o"}), {{"etc/o", "o"}});
  expectSuccess(install(o), installing(o) + kInstalled);
  std::string big = bigPackage(work, "big", "big", "1", 64, 64 * 1024);
  const std::string fifo = work + "/big-fifo.tar";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto before = snapshot(root);
    HalfFedPackage feed(big, fifo);
    Background run({"install", "--root", root, fifo}, tmpdir, work);
    ASSERT_TRUE(eventually([&] { return !testsupport::listDir(root + "/usr/share/big").empty(); }));
    ::kill(run.pid(), sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    feed.finish(false);
    std::string desc = sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "hangup";
    EXPECT_EQ(run.out(), installing(fifo) + "failed to install package: interrupted by signal: " + desc + "\n");
    EXPECT_THAT(run.err(), HasSubstr("interrupted by signal: " + desc));
    EXPECT_EQ(snapshot(root), before);
  }
  expectSuccess(install(big), installing(big) + kInstalled);
}

// kill -9 leaves temporary files and a journal; the next run in that root
// undoes or finishes the interrupted install first and says so in a line.
TEST_F(InterruptTest, KillNineThenTheNextRunRecovers) {
  std::string big = bigPackage(work, "big", "big", "1", 64, 64 * 1024);
  std::string small = make("small", record("small", "1", {"etc/small"}), {{"etc/small", "s"}});
  const std::string fifo = work + "/big-fifo.tar";
  {
    HalfFedPackage feed(big, fifo);
    Background run({"install", "--root", root, fifo}, tmpdir, work);
    ASSERT_TRUE(eventually([&] { return !testsupport::listDir(root + "/usr/share/big").empty(); }));
    ::kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
  }
  EXPECT_THAT(temporaries(root), ::testing::Contains("var/lib/pkgdb/.journal"));
  auto r = install(small);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, installing(small) + kInstalled);
  EXPECT_EQ(r.err, "Rolled back an interrupted installation of big\n");
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
  EXPECT_FALSE(exists(root + "/usr/share/big"));
  EXPECT_FALSE(exists(dbDir("big")));

  // Killed at other moments, alternating versions: every next run leaves
  // exactly one version, whole, and nothing temporary.
  std::string v[2] = {bigPackage(work, "v1", "v", "1", 200, 8 * 1024), bigPackage(work, "v2", "v", "2", 150, 8 * 1024)};
  int last = -1;
  for (int delay : {1, 3, 6, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay);
    int k = (last + 1) % 2;
    {
      Background run({"install", "--root", root, v[k]}, tmpdir, work);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(run.pid(), SIGKILL);
      run.wait();
    }
    int next = 1 - k;
    auto again = install(v[next]);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, ::testing::AnyOf("", "Rolled back an interrupted installation of v\n",
                                            "Finished an interrupted installation of v\n"));
    last = next;
    int count = next == 0 ? 200 : 150;
    std::string version = next == 0 ? "1" : "2";
    auto tree = snapshot(root + "/usr/share/big");
    EXPECT_EQ(tree.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      std::string f = root + "/usr/share/big/f" + std::to_string(i);
      ASSERT_EQ(readFile(f), std::string(8 * 1024, static_cast<char>('a' + i % 26)) + version) << f;
    }
    EXPECT_EQ(temporaries(root), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pkgtest

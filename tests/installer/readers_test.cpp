// list and info beside installs and removals, through the pkg binary: they
// wait for a running one, say when an interrupted one is pending, change
// nothing, and work on a root they cannot write.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "installer/e2e_fixture.h"

namespace pkgtest {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

const std::string kPending =
    "An interrupted installation or removal is pending: the next pkg install or pkg remove finishes or rolls it back\n";

bool waitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Whether pid is blocked in flock(2) now.
bool inFlock(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/syscall");
  return s.starts_with(std::to_string(SYS_flock) + " ");
}

// Everything under dir, links not followed: path -> what it is.
std::map<std::string, std::string> tree(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  for (const auto& name : testsupport::listDir(rel.empty() ? dir : dir + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat((dir + "/" + r).c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) {
      auto sub = tree(dir, r);
      out.insert(sub.begin(), sub.end());
    } else if (S_ISREG(st.st_mode)) {
      what += " " + readFile(dir + "/" + r);
    }
    out[r] = what;
  }
  return out;
}

// An exclusive lock on a database's lock file, as a running install holds
// it (opened for reading only, so it can be taken on read-only media too).
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("lock " + path);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class ReadersTest : public PkgE2E {
 protected:
  std::string installed(const std::string& name, const std::string& version) {
    std::string p = make(name + version, testsupport::record(name, version, {"etc/" + name}), {{"etc/" + name, version}});
    auto r = install(p);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return p;
  }
  std::string info(const std::string& name, const std::string& version) const {
    return "Package: " + name + "\nVersion: " + version + "\nInstall date: \nFiles (1):\n  etc/" + name + "\n";
  }

  // pkg args... --root root while the test holds the database lock: it
  // must be seen waiting in flock; then during() runs and the lock goes.
  testsupport::RunResult whileLocked(std::vector<std::string> args, const std::function<void()>& during,
                                     const std::string& program = testsupport::pkgBinary(),
                                     std::vector<std::string> before = {}) {
    HeldLock lock(dbDir(".lock"));
    bool waited = false;
    testsupport::RunOptions opts;
    opts.setEnv = {{"TMPDIR", tmpdir}};
    opts.onStart = [&](pid_t pid) {
      waited = waitUntil([&] { return inFlock(pid); });
      during();
      lock.release();
    };
    args.insert(args.end(), {"--root", root});
    before.insert(before.end(), args.begin(), args.end());
    auto r = testsupport::runProgram(program, before, opts);
    EXPECT_TRUE(waited) << "did not wait for the lock";
    return r;
  }
};

// While an install holds the lock, list and info wait for it, then show
// the database as that install left it.
TEST_F(ReadersTest, ListAndInfoWaitForARunningInstall) {
  // Where no install ever ran there is no lock file, and readers make none.
  writeFile(dbDir("hand") + "/.pkginfo", "files = []\n");
  expectSuccess(pkg({"list"}), "Installed packages:\n  hand\n");
  expectSuccess(pkg({"info", "hand"}), "Package: \nVersion: \nInstall date: \nFiles (0):\n");
  EXPECT_THAT(testsupport::listDir(dbDir("")), ::testing::ElementsAre("hand"));
  ASSERT_TRUE(base::removeAll(dbDir("hand")).ok());

  installed("o", "1");
  auto list = whileLocked({"list"}, [&] { writeFile(dbDir("late") + "/.pkginfo", "files = []\n"); });
  expectSuccess(list, "Installed packages:\n  late\n  o\n");

  auto shown = whileLocked({"info", "o"}, [&] {
    writeFile(dbDir("o") + "/.pkginfo", testsupport::record("o", "2", {"etc/o"}));
  });
  expectSuccess(shown, info("o", "2"));

  // A record that the holder removed is not found, and said so as usual.
  auto gone = whileLocked({"info", "late"}, [&] { ASSERT_TRUE(base::removeAll(dbDir("late")).ok()); });
  expectFailure(gone, "", "failed to get package info: open " + dbDir("late") + "/.pkginfo: no such file or directory");
}

// The lock is let go once the database is read: info blocked on output
// nobody reads yet (a pager not started, say) holds up no install.
TEST_F(ReadersTest, OutputNotYetReadHoldsUpNoInstall) {
  std::vector<std::string> files;
  for (int i = 0; i < 4000; ++i) files.push_back("usr/share/many/a-file-with-a-long-name-" + std::to_string(i));
  writeFile(dbDir("many") + "/.pkginfo", testsupport::record("many", "1", files));
  writeFile(dbDir(".lock"), "");

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string program = testsupport::pkgBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int nul = ::open("/dev/null", O_WRONLY);
    ::dup2(nul, 2);
    ::execl(program.c_str(), program.c_str(), "info", "--root", root.c_str(), "many", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // More than a pipe holds: pkg waits in write until it is read.
  bool writing = waitUntil([&] {
    return readFile("/proc/" + std::to_string(pid) + "/syscall").starts_with(std::to_string(SYS_write) + " ");
  });
  int fd = ::open(dbDir(".lock").c_str(), O_RDONLY | O_CLOEXEC);
  bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  std::string shown;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(writing) << "pkg info did not block on its output";
  EXPECT_TRUE(locked) << "pkg info kept the lock while writing";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(shown, ::testing::StartsWith("Package: many\nVersion: 1\n"));
  EXPECT_THAT(shown, ::testing::EndsWith("  usr/share/many/a-file-with-a-long-name-3999\n"));
}

// Kills an install in the middle of writing its files (half of its
// package fed through a FIFO): its journal and temporaries stay.
void interruptInstall(const std::string& root, const std::string& tmpdir, const std::string& package,
                      const std::string& fifo) {
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string bytes = readFile(package);
  testsupport::RunOptions opts;
  opts.setEnv = {{"TMPDIR", tmpdir}};
  bool killed = false;
  opts.onStart = [&](pid_t pid) {
    int fd = -1;
    waitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    for (size_t done = 0; done < bytes.size() / 2;) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() / 2 - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (waitUntil([&] { return exists(root + "/var/lib/pkgdb/.journal"); })) killed = ::kill(pid, SIGKILL) == 0;
    ::close(fd);
  };
  auto r = testsupport::runPkg({"install", "--root", root, fifo}, opts);
  ASSERT_TRUE(killed) << r.out << r.err;
  ASSERT_EQ(r.signal, SIGKILL);
}

// After a kill -9, list and info say that an interrupted run is pending,
// show what is there (a package folder without its record included) and
// recover nothing: that is left to the next install or remove.
TEST_F(ReadersTest, PendingJournalIsToldAndLeftAlone) {
  installed("o", "1");
  std::vector<Entry> entries;
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back("usr/share/big/f" + std::to_string(i));
    entries.push_back({files.back(), std::string(64 * 1024, static_cast<char>('a' + i % 26))});
  }
  std::string big = make("big", testsupport::record("big", "1", files), entries);
  interruptInstall(root, tmpdir, big, work + "/big-fifo.tar");
  auto before = tree(root);
  ASSERT_TRUE(before.count("var/lib/pkgdb/.journal"));

  std::string listing = exists(dbDir("big")) ? "Installed packages:\n  big\n  o\n" : "Installed packages:\n  o\n";
  auto list = pkg({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, listing);
  EXPECT_EQ(list.err, kPending);
  auto shown = pkg({"info", "o"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, info("o", "1"));
  EXPECT_EQ(shown.err, kPending);
  auto missing = pkg({"info", "big"});
  std::string openErr = "failed to get package info: open " + dbDir("big") + "/.pkginfo: no such file or directory";
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, openErr + "\n");
  EXPECT_THAT(missing.err, ::testing::StartsWith(kPending + "Error: " + openErr + "\n"));
  EXPECT_EQ(tree(root), before);

  // The next install recovers it; from then on nothing is pending.
  auto next = install(make("small", testsupport::record("small", "1", {"etc/small"}), {{"etc/small", "s"}}));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "Rolled back an interrupted installation of big\n");
  expectSuccess(pkg({"list"}), "Installed packages:\n  o\n  small\n");
}

// A root the reader cannot write: another user's (the run drops to an
// unprivileged one when the suite runs as root), or read-only media. No
// lock file there means nothing to wait for; one there is waited for.
TEST_F(ReadersTest, RootThatCannotBeWritten) {
  installed("o", "1");
  writeFile(dbDir(".journal"), "");  // stands for an interrupted run's
  std::string program = testsupport::pkgBinary();
  std::vector<std::string> prefix;
  std::vector<std::string> frozen;  // folders made read-only for a user who owns them
  if (::geteuid() == 0) {
    for (const auto& d : {tmp.path(), tmpdir}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    for (const auto& p : {program, tmp.path()}) {
      for (std::string q = p; !q.empty() && q != "/"; q = q.substr(0, q.rfind('/'))) {
        struct stat st;
        if (::stat(q.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << "not reachable by others";
      }
    }
    prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    program = "/usr/bin/setpriv";
  } else {
    frozen.push_back(root);
    for (const auto& [path, what] : tree(root)) {
      if (S_ISDIR(std::stoul(what))) frozen.push_back(root + "/" + path);
    }
  }
  auto freeze = [&](mode_t mode) {
    for (const auto& d : frozen) ASSERT_EQ(::chmod(d.c_str(), mode), 0);
  };
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--root", root});
    std::vector<std::string> all = prefix;
    all.insert(all.end(), args.begin(), args.end());
    testsupport::RunOptions opts;
    opts.setEnv = {{"TMPDIR", tmpdir}};
    return testsupport::runProgram(program, all, opts);
  };
  auto expectShown = [&](const testsupport::RunResult& r, const std::string& out) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, kPending);
  };

  freeze(0555);
  auto before = tree(root);
  expectShown(whileLocked({"list"}, [] {}, program, prefix), "Installed packages:\n  o\n");
  expectShown(whileLocked({"info", "o"}, [] {}, program, prefix), info("o", "1"));
  freeze(0755);
  ASSERT_EQ(::unlink(dbDir(".lock").c_str()), 0);
  freeze(0555);
  before = tree(root);
  expectShown(run({"list"}), "Installed packages:\n  o\n");
  expectShown(run({"info", "o"}), info("o", "1"));
  EXPECT_EQ(tree(root), before);  // no lock file made
  freeze(0755);

  if (::geteuid() == 0) {
    // The same root on read-only media (a read-only bind of it), for root.
    writeFile(dbDir(".lock"), "");
    prefix.clear();
    program = testsupport::pkgBinary();
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind-mount here";
    {
      struct Unmount {
        std::string dir;
        ~Unmount() { (void)::umount2(dir.c_str(), MNT_DETACH); }
      } unmount{root};
      ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << "remount read-only";
      expectShown(whileLocked({"list"}, [] {}), "Installed packages:\n  o\n");
      EXPECT_NE(::unlink(dbDir(".lock").c_str()), 0);
      EXPECT_EQ(errno, EROFS);
      expectShown(run({"info", "o"}), info("o", "1"));
    }
    EXPECT_TRUE(exists(dbDir(".lock")));
  }
}

}  // namespace
}  // namespace pkgtest

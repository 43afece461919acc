// Build isolation through the binary: as root, a recipe's commands may write
// the work tree, the temporary directory, $HOME, /dev/shm and the paths in
// PKG_BUILD_WRITABLE, and nothing else; bad settings stop the build before
// anything is touched.
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace {

using testing::HasSubstr;
using testsupport::exists;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::writeFile;
using Words = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string qList(const Words& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + q(items[i]);
  return out + "]";
}

// Whether this process may make a mount namespace (root with CAP_SYS_ADMIN).
bool canIsolate() {
  if (::geteuid() != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int ws = 0;
  return pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

class IsolationE2E : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(t.sub("tree/iso-1.0/write.sh"), "#!/bin/sh\necho \"$2\" > \"$1\"\n", 0755);
    writeFile(t.sub("tree/iso-1.0/hello.c"),
              "#include <stdio.h>\nint main(void) { puts(\"hello from the host compiler\"); return 0; }\n");
    auto tar = testsupport::runProgram("/bin/tar", {"-czf", t.sub("iso-1.0.tar.gz"), "-C", t.sub("tree"), "iso-1.0"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    server.serve("/iso-1.0.tar.gz", readFile(t.sub("iso-1.0.tar.gz")));
    sha = testsupport::runProgram("/usr/bin/sha256sum", {t.sub("iso-1.0.tar.gz")}).out.substr(0, 64);
    ASSERT_TRUE(base::mkdirAll(t.sub("tmp"), 0755).ok());
    ASSERT_TRUE(base::mkdirAll(t.sub("home"), 0755).ok());
  }

  void TearDown() override {
    if (!outside.empty()) (void)testsupport::runProgram("/bin/rm", {"-rf", outside});
  }

  // A folder outside the work tree, the temporary directory and /tmp, where
  // only a command that escapes could write; removed after the test.
  void makeOutside() {
    std::string tmpl = "/var/tmp/pkg-isolation-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    outside = tmpl;
  }

  std::string recipe(const Words& build, const Words& package = {}) {
    const std::string path = t.sub("iso.toml");
    writeFile(path, "name = \"iso\"\nversion = \"1.0\"\n[source]\nurl = " + q(server.url("/iso-1.0.tar.gz")) +
                        "\nsha256 = " + q(sha) + "\n[build]\ncommands = " + qList(build) +
                        "\n[package]\ncommands = " + qList(package) + "\n");
    return path;
  }

  RunOptions options(const Env& env) const {
    RunOptions o;
    o.setEnv = {{"TMPDIR", t.sub("tmp")}, {"HOME", t.sub("home")}};
    o.setEnv.insert(o.setEnv.end(), env.begin(), env.end());
    o.unsetEnv = {"PKG_BUILD_ISOLATION", "PKG_BUILD_WRITABLE"};
    o.cwd = t.path();
    return o;
  }

  RunResult build(const std::string& work, const Words& buildCmds, const Words& packageCmds = {},
                  const Env& env = {}) {
    return testsupport::runPkg({"build", recipe(buildCmds, packageCmds), "-w", work}, options(env));
  }

  static std::string ok() { return "Building package iso-1.0...\nPackage iso-1.0 built successfully\n"; }
  static std::string failed(const std::string& cause) {
    return "Building package iso-1.0...\nfailed to build package: " + cause + "\n";
  }

  testsupport::TempDir t;
  testsupport::HttpServer server;
  std::string sha;
  std::string outside;
};

// The package command writes outside: refused with "Read-only file system"
// in the usual form unless isolation is off or the place is named writable;
// the build command before it still stages its file.
TEST_F(IsolationE2E, WritesOutsideTheAllowedPlacesFail) {
  if (!canIsolate()) GTEST_SKIP() << "needs root with the right to make a mount namespace";
  makeOutside();
  const std::string other = outside + "/other";
  ASSERT_TRUE(base::mkdirAll(other, 0755).ok());
  struct Case {
    const char* what;
    Env env;
    bool written;
  } cases[] = {
      {"on by default", {}, false},
      {"on", {{"PKG_BUILD_ISOLATION", "1"}}, false},
      {"empty is on", {{"PKG_BUILD_ISOLATION", ""}}, false},
      {"another place named", {{"PKG_BUILD_WRITABLE", other}}, false},
      {"HOME is /", {{"HOME", "/"}}, false},
      {"off", {{"PKG_BUILD_ISOLATION", "0"}}, true},
      {"named writable", {{"PKG_BUILD_WRITABLE", other + ":" + outside}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = t.sub("work" + std::to_string(++n));
    const std::string target = outside + "/file";
    RunResult r = build(work, {"sh write.sh ${pkgdir}/staged yes"}, {"sh write.sh " + target + " escaped"}, c.env);
    EXPECT_EQ(readFile(work + "/staging/iso-1.0/staged"), "yes\n");
    if (c.written) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, ok());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(readFile(target), "escaped\n");
      ASSERT_EQ(::unlink(target.c_str()), 0);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, failed("failed to package files: package command 1 failed: exit status 2"));
      EXPECT_THAT(r.err, HasSubstr(target + ": Read-only file system\n"));
      EXPECT_FALSE(exists(target));
    }
  }
}

// Everything a build needs stays writable and usable: the sources, the
// staging folder, TMPDIR, $HOME, /dev/shm and /dev/null; the host's compiler
// runs and its program too.
TEST_F(IsolationE2E, TheBuildsOwnPlacesStayWritable) {
  if (!canIsolate()) GTEST_SKIP() << "needs root with the right to make a mount namespace";
  std::string shm = "/dev/shm/pkg-isolation-XXXXXX";
  const int fd = ::mkstemp(shm.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string work = t.sub("work");
  RunResult r = build(work,
                      {"sh write.sh ${srcdir}/in-sources s", "sh write.sh ${pkgdir}/in-staging p",
                       "sh write.sh " + t.sub("tmp/in-tmp") + " t", "sh write.sh " + t.sub("home/in-home") + " h",
                       "sh write.sh " + shm + " d", "sh write.sh /dev/null n", "cc -o ${pkgdir}/hello hello.c"},
                      {"${pkgdir}/hello"});
  const std::string shmText = readFile(shm);
  ::unlink(shm.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Building package iso-1.0...\nhello from the host compiler\nPackage iso-1.0 built successfully\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(work + "/sources/iso-1.0/in-sources"), "s\n");
  EXPECT_EQ(readFile(work + "/staging/iso-1.0/in-staging"), "p\n");
  EXPECT_EQ(readFile(t.sub("tmp/in-tmp")), "t\n");
  EXPECT_EQ(readFile(t.sub("home/in-home")), "h\n");
  EXPECT_EQ(shmText, "d\n");
}

// No command can make the tree writable again, not even one that would
// inherit CAP_SYS_ADMIN through the sets an exec carries over; the host's
// own "/" is left as it was.
TEST_F(IsolationE2E, RemountingTheRootFails) {
  if (!canIsolate()) GTEST_SKIP() << "needs root with the right to make a mount namespace";
  struct statvfs before {};
  ASSERT_EQ(::statvfs("/", &before), 0);
  struct Case {
    const char* what;
    Words prefix;
  } cases[] = {
      {"as root", {}},
      {"with it inheritable and ambient",
       {"/usr/bin/setpriv", "--inh-caps", "+sys_admin", "--ambient-caps", "+sys_admin", "--"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Words argv = c.prefix;
    for (const std::string& a : {testsupport::pkgBinary(), std::string("build"),
                                 recipe({"mount -o remount,rw /"}), std::string("-w"),
                                 t.sub("work" + std::to_string(++n))})
      argv.push_back(a);
    RunResult r = testsupport::runProgram(argv[0], Words(argv.begin() + 1, argv.end()), options({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failed("failed to build package: build command 1 failed: exit status 32"));
    EXPECT_THAT(r.err, HasSubstr("permission denied"));
  }
  struct statvfs after {};
  ASSERT_EQ(::statvfs("/", &after), 0);
  EXPECT_EQ(after.f_flag & ST_RDONLY, before.f_flag & ST_RDONLY);
}

// Inside a chroot of a plain directory, "/" is no mount point of its own;
// the guard holds there too, and nothing of it shows in the namespace
// around the chroot even when that one shares its mounts (as the host's
// do under systemd).
TEST_F(IsolationE2E, InsideAChrootOfAPlainDirectory) {
  if (!canIsolate()) GTEST_SKIP() << "needs root with the right to make a mount namespace";
  const std::string root = t.sub("root");
  for (const char* dir : {"usr", "dev", "tmp", "outside", "pkgbin"}) ASSERT_TRUE(base::mkdirAll(root + "/" + dir, 0755).ok());
  for (const char* link : {"bin", "lib", "lib64", "sbin"})
    ASSERT_EQ(::symlink((std::string("usr/") + link).c_str(), (root + "/" + link).c_str()), 0);
  const std::string pkgDir = testsupport::pkgBinary().substr(0, testsupport::pkgBinary().rfind('/'));
  writeFile(root + "/iso.toml", readFile(recipe({"sh write.sh ${pkgdir}/staged yes"},
                                                {"sh write.sh /outside/file escaped"})));
  const std::string script =
      "set -e\n"
      "mount --make-rshared /\n"
      "mount --rbind /usr \"$1/usr\"\n"
      "mount --rbind /dev \"$1/dev\"\n"
      "mount --bind \"$2\" \"$1/pkgbin\"\n"
      "awk '{print $5}' /proc/self/mountinfo | sort > \"$1.before\"\n"
      "set +e\n"
      "TMPDIR=/tmp chroot \"$1\" /pkgbin/pkg build /iso.toml -w /work > \"$1.out\" 2> \"$1.err\"\n"
      "echo $? > \"$1.status\"\n"
      "awk '{print $5}' /proc/self/mountinfo | sort > \"$1.after\"\n";
  RunResult r = testsupport::runProgram("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script, "sh", root, pkgDir},
                                        options({}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(root + ".status"), "1\n");
  EXPECT_EQ(readFile(root + ".out"), failed("failed to package files: package command 1 failed: exit status 2"));
  EXPECT_THAT(readFile(root + ".err"), HasSubstr("/outside/file: Read-only file system\n"));
  EXPECT_FALSE(exists(root + "/outside/file"));
  EXPECT_EQ(readFile(root + "/work/staging/iso-1.0/staged"), "yes\n");
  EXPECT_EQ(readFile(root + ".after"), readFile(root + ".before"));
}

// Without the right to mount, pkg says so once for the whole build and runs
// the commands as before.
TEST_F(IsolationE2E, WithoutTheRightToMountItSaysSoOnce) {
  if (!canIsolate()) GTEST_SKIP() << "needs root with the right to make a mount namespace";
  makeOutside();
  const std::string target = outside + "/file";
  RunOptions o = options({});
  RunResult r = testsupport::runProgram(
      "/usr/bin/setpriv",
      {"--bounding-set", "-sys_admin", "--", testsupport::pkgBinary(), "build",
       recipe({"sh write.sh ${pkgdir}/staged yes", "true"}, {"sh write.sh " + target + " escaped"}), "-w",
       t.sub("work")},
      o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok());
  EXPECT_EQ(r.err, "Build isolation unavailable, the commands run without it: unshare: operation not permitted\n");
  EXPECT_EQ(readFile(target), "escaped\n");
}

// Another user cannot write the host's files anyway: the commands run as
// they are, without a word about isolation.
TEST_F(IsolationE2E, AsAnotherUserCommandsRunAsToday) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the build as another user";
  makeOutside();
  for (const std::string& d : {t.path(), t.sub("tmp"), t.sub("home"), outside})
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  for (std::string p = testsupport::pkgBinary(); p.size() > 1; p = p.substr(0, p.rfind('/'))) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " is not reachable by other users";
  }
  for (std::string p = t.path(); p.size() > 1; p = p.substr(0, p.rfind('/'))) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " is not reachable by other users";
  }
  const std::string target = outside + "/file";
  RunResult r = testsupport::runProgram(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::pkgBinary(), "build",
       recipe({"sh write.sh ${pkgdir}/staged yes"}, {"sh write.sh " + target + " escaped"}), "-w", t.sub("work")},
      options({}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(target), "escaped\n");
}

// Bad values are refused before the work tree is made or anything is
// downloaded.
TEST_F(IsolationE2E, BadSettingsAreRefusedBeforeAnything) {
  const std::string missing = t.sub("missing");
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {{{"PKG_BUILD_ISOLATION", "2"}}, "invalid PKG_BUILD_ISOLATION \"2\": want 0 or 1"},
      {{{"PKG_BUILD_ISOLATION", "yes"}}, "invalid PKG_BUILD_ISOLATION \"yes\": want 0 or 1"},
      {{{"PKG_BUILD_ISOLATION", " 1"}}, "invalid PKG_BUILD_ISOLATION \" 1\": want 0 or 1"},
      {{{"PKG_BUILD_WRITABLE", "relative/dir"}}, "invalid PKG_BUILD_WRITABLE element \"relative/dir\": want an absolute path"},
      {{{"PKG_BUILD_WRITABLE", t.path() + ":"}}, "invalid PKG_BUILD_WRITABLE element \"\": want an absolute path"},
      {{{"PKG_BUILD_WRITABLE", t.path() + "::/"}}, "invalid PKG_BUILD_WRITABLE element \"\": want an absolute path"},
      {{{"PKG_BUILD_WRITABLE", "/:" + missing}},
       "invalid PKG_BUILD_WRITABLE element \"" + missing + "\": stat " + missing + ": no such file or directory"},
      // Checked even when isolation is off.
      {{{"PKG_BUILD_ISOLATION", "0"}, {"PKG_BUILD_WRITABLE", "x"}},
       "invalid PKG_BUILD_WRITABLE element \"x\": want an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = build(t.sub("work"), {"sh write.sh ${pkgdir}/staged yes"}, {}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failed(c.message));
    EXPECT_EQ(r.err.rfind("Error: failed to build package: " + c.message + "\nUsage:", 0), 0u) << r.err;
    EXPECT_FALSE(exists(t.sub("work")));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace

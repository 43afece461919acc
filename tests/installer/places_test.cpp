// Upgrades and removals through the pkg binary in roots whose links give
// one file several spellings, or change between two versions: every path
// counts by where it lies, found before anything is renamed or removed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "installer/e2e_fixture.h"

namespace pkgtest {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

class PlacesTest : public PkgE2E {
 protected:
  void folder(const std::string& rel) { ASSERT_TRUE(base::mkdirAll(root + "/" + rel, 0755).ok()) << rel; }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
};

// With lib a link to usr/lib, b's lib/libfoo.so is the file a's
// usr/lib/libfoo.so names: a's upgrade that drops it leaves it to b, and
// so does a's removal; b's removal then takes it.
TEST_F(PlacesTest, UpgradeKeepsAFileAnotherPackageListsByAnotherSpelling) {
  folder("usr/lib");
  link("usr/lib", "lib");
  std::string b = make("b", record("b", "1", {"lib/libfoo.so"}), {{"lib/libfoo.so", "foo"}});
  std::string a1 = make("a1", record("a", "1", {"usr/lib/libfoo.so", "usr/bin/a"}),
                        {{"usr/lib/libfoo.so", "foo"}, {"usr/bin/a", "a1"}});
  std::string a2 = make("a2", record("a", "2", {"usr/bin/a"}), {{"usr/bin/a", "a2"}});
  expectSuccess(install(b), installing(b) + kInstalled);
  expectSuccess(install(a1), installing(a1) + kInstalled);
  expectSuccess(install(a2), installing(a2) + kInstalled);
  EXPECT_EQ(readFile(root + "/usr/lib/libfoo.so"), "foo");
  EXPECT_EQ(readFile(root + "/usr/bin/a"), "a2");

  expectSuccess(install(a1), installing(a1) + kInstalled);
  expectSuccess(pkg({"remove", "a"}), removed("a"));
  EXPECT_EQ(readFile(root + "/usr/lib/libfoo.so"), "foo");
  expectSuccess(pkg({"remove", "b"}), removed("b"));
  EXPECT_FALSE(exists(root + "/usr/lib/libfoo.so"));
}

// base installs the link lib -> usr/lib; p's version 2 turns it to
// opt/lib. p's old lib64/libq.so (lib64 -> lib) was usr/lib/libq.so when it
// was installed; read again after the renames it would name q's
// opt/lib/libq.so. Also when the upgrade is killed past its commit and the
// next run finishes it from the journal.
TEST_F(PlacesTest, OldFilesAreFoundWhereTheyLayBeforeALinkChanged) {
  struct Case {
    std::string what;
    std::string killAt;  // empty: the upgrade runs to its end
  };
  const Case cases[] = {
      {"run to its end", ""},
      {"killed at the journal's commit, finished by the next run", "fdatasync"},
  };
  std::string base = make("base", record("base", "1", {"lib"}), {{"lib", "", 0, "usr/lib"}});
  std::string q = make("q", record("q", "1", {"opt/lib/libq.so"}), {{"opt/lib/libq.so", "q's"}});
  std::string p1 = make("p1", record("p", "1", {"lib64/libq.so"}), {{"lib64/libq.so", "p's"}});
  std::string p2 = make("p2", record("p", "2", {"lib"}), {{"lib", "", 0, "opt/lib"}});
  std::string next = make("next", record("next", "1", {}), {});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.killAt.empty() && !canTrace()) {
      std::cout << "skipped: strace cannot trace here\n";
      continue;
    }
    root = tmp.sub("root" + std::to_string(n++));
    folder("usr/lib");
    folder("opt/lib");
    link("lib", "lib64");
    expectSuccess(install(base), installing(base) + kInstalled);
    expectSuccess(install(q), installing(q) + kInstalled);
    expectSuccess(install(p1), installing(p1) + kInstalled);
    ASSERT_EQ(readFile(root + "/usr/lib/libq.so"), "p's");
    if (c.killAt.empty()) {
      expectSuccess(install(p2), installing(p2) + kInstalled);
    } else {
      auto killed = killedAt(c.killAt, {"install", p2});
      ASSERT_EQ(killed.signal, SIGKILL) << killed.status << killed.err;
      ASSERT_TRUE(exists(dbDir(".journal")));
      auto r = install(next);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, installing(next) + kInstalled);
      EXPECT_EQ(r.err, "Finished an interrupted installation of p\n");
    }
    EXPECT_EQ(readLink(root + "/lib"), "opt/lib");
    EXPECT_EQ(readFile(root + "/opt/lib/libq.so"), "q's");
    EXPECT_FALSE(exists(root + "/usr/lib/libq.so"));
    EXPECT_EQ(readFile(dbDir("p") + "/.pkginfo"), record("p", "2", {"lib"}));
    EXPECT_FALSE(exists(dbDir(".journal")));
  }
}

// The package lists the link lib among files reached through
// lib64 -> lib -> usr/lib: removing lib first, or on another thread while
// they go (a long list is removed in parallel runs), must not make them
// look gone.
TEST_F(PlacesTest, RemoveFindsEveryFileBeforeTheFirstGoes) {
  struct Case {
    std::string what;
    int files;
    int linkAt;  // where lib stands in the list
  };
  const Case cases[] = {
      {"the link first", 2, 0},
      {"the link amid runs removed in parallel", 3000, 1500},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root = tmp.sub("root" + std::to_string(n));
    folder("usr/lib");
    link("usr/lib", "lib");
    link("lib", "lib64");
    std::vector<std::string> listed;
    std::vector<Entry> entries;
    for (int i = 0; i < c.files; ++i) {
      if (i == c.linkAt) {
        listed.push_back("lib");
        entries.push_back({"lib", "", 0, "usr/lib"});
      }
      listed.push_back("lib64/lib" + std::to_string(i) + ".so");
      entries.push_back({listed.back(), std::to_string(i)});
    }
    std::string r = make("r" + std::to_string(n++), record("r", "1", listed), entries);
    expectSuccess(install(r), installing(r) + kInstalled);
    ASSERT_EQ(readFile(root + "/usr/lib/lib1.so"), "1");
    expectSuccess(pkg({"remove", "r"}), removed("r"));
    EXPECT_FALSE(exists(root + "/lib"));
    EXPECT_EQ(testsupport::listDir(root + "/usr/lib"), std::vector<std::string>{});
    EXPECT_FALSE(exists(dbDir("r")));
  }
}

// An old file the admin turned into a folder with contents cannot go: the
// upgrade still removes every other old file, names the one left on
// standard error, and succeeds.
TEST_F(PlacesTest, OldFileThatCannotGoDoesNotStopTheRest) {
  std::vector<std::string> v1 = {"usr/share/t/a", "usr/share/t/b", "usr/share/t/c", "usr/bin/t"};
  std::string t1 = make("t1", record("t", "1", v1),
                        {{"usr/share/t/a", "a"}, {"usr/share/t/b", "b"}, {"usr/share/t/c", "c"}, {"usr/bin/t", "1"}});
  std::string t2 = make("t2", record("t", "2", {"usr/bin/t"}), {{"usr/bin/t", "2"}});
  expectSuccess(install(t1), installing(t1) + kInstalled);
  ASSERT_EQ(::unlink((root + "/usr/share/t/b").c_str()), 0);
  writeFile(root + "/usr/share/t/b/kept", "the admin's");

  auto r = install(t2);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, installing(t2) + kInstalled);
  EXPECT_EQ(r.err, "Warning: failed to remove old file usr/share/t/b: remove " + root +
                       "/usr/share/t/b: directory not empty\n");
  EXPECT_FALSE(exists(root + "/usr/share/t/a"));
  EXPECT_FALSE(exists(root + "/usr/share/t/c"));
  EXPECT_EQ(readFile(root + "/usr/share/t/b/kept"), "the admin's");
  EXPECT_EQ(readFile(root + "/usr/bin/t"), "2");
  EXPECT_EQ(readFile(dbDir("t") + "/.pkginfo"), record("t", "2", {"usr/bin/t"}));
  EXPECT_FALSE(exists(root + "/var/lib/pkgdb/.journal"));
}

}  // namespace
}  // namespace pkgtest

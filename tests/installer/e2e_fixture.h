// A root, a private TMPDIR and a folder for package files, with helpers to
// run pkg on them and to compare what it prints.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/package.h"
#include "support/run.h"

namespace pkgtest {

using testsupport::allKinds;
using testsupport::ending;
using testsupport::Entry;
using testsupport::Kind;
using testsupport::kindName;
using testsupport::makePackage;
using testsupport::record;

class PkgE2E : public ::testing::Test {
 protected:
  void SetUp() override;
  // No run may leave its "install-" or "pkginfo-" directory behind.
  void TearDown() override;

  // pkg <args...> --root <root>, with TMPDIR pointing into the test's folder.
  testsupport::RunResult pkg(std::vector<std::string> args, mode_t umask = 022) const;
  testsupport::RunResult install(const std::string& packagePath, mode_t umask = 022) const;
  // pkg ARGS --root ROOT, killed by SIGKILL when it makes the system call
  // for the nth time: what it wrote before stays, as after a kill -9 at
  // that moment.
  testsupport::RunResult killedAt(const std::string& call, std::vector<std::string> args, int nth = 1) const;
  // Whether strace runs and can trace here.
  static bool canTrace();

  std::string dbDir(const std::string& name) const { return root + "/var/lib/pkgdb/" + name; }
  std::string make(const std::string& stem, const std::string& pkginfo, const std::vector<Entry>& entries,
                   Kind kind = Kind::Tar) const {
    return makePackage(work, stem, kind, pkginfo, entries);
  }

  testsupport::TempDir tmp;
  std::string root = tmp.sub("root");
  std::string tmpdir = tmp.sub("tmp");
  std::string work = tmp.sub("work");
};

// Replaces the random digits of temporary names with N.
std::string normalise(const std::string& s);

// A failed command: the progress lines, then the message on standard
// output; the report beginning "Error: " and the message on standard error.
void expectFailure(const testsupport::RunResult& r, const std::string& progress, const std::string& message);
void expectSuccess(const testsupport::RunResult& r, const std::string& out);

std::string readLink(const std::string& path);

// Everything under dir, links not followed: path -> type, mode and
// contents (or link target; a large file by its size and a hash), to
// compare a tree before and after.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& rel = "");

// Paths under dir whose last element is a temporary name of pkg.
std::vector<std::string> temporaries(const std::string& dir);

// The installer's own lines, as a user sees them.
inline const std::string kInstalled = "Package installed successfully\n";
inline std::string installing(const std::string& path) { return "Installing package from " + path + "...\n"; }
inline std::string removing(const std::string& name) { return "Removing package " + name + "...\n"; }
inline std::string removed(const std::string& name) {
  return removing(name) + "Package " + name + " removed successfully\n";
}

}  // namespace pkgtest

#include "installer/e2e_fixture.h"

#include <unistd.h>

#include <regex>

#include "base/fs.h"

namespace pkgtest {

void PkgE2E::SetUp() {
  ASSERT_TRUE(base::mkdirAll(tmpdir, 0755).ok());
  ASSERT_TRUE(base::mkdirAll(work, 0755).ok());
}

void PkgE2E::TearDown() {
  for (const auto& name : testsupport::listDir(tmpdir)) {
    EXPECT_FALSE(name.starts_with("install-") || name.starts_with("pkginfo-")) << "left behind: " << name;
  }
}

testsupport::RunResult PkgE2E::pkg(std::vector<std::string> args, mode_t umask) const {
  args.push_back("--root");
  args.push_back(root);
  testsupport::RunOptions opts;
  opts.setEnv = {{"TMPDIR", tmpdir}};
  opts.umask = umask;
  return testsupport::runPkg(args, opts);
}

testsupport::RunResult PkgE2E::install(const std::string& packagePath, mode_t umask) const {
  return pkg({"install", packagePath}, umask);
}

std::string normalise(const std::string& s) {
  static const std::regex digits("(install-|pkginfo-|\\.pkg-)[0-9]+");
  return std::regex_replace(s, digits, "$1N");
}

void expectFailure(const testsupport::RunResult& r, const std::string& progress, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(normalise(r.out), progress + message + "\n");
  EXPECT_EQ(normalise(r.err).substr(0, message.size() + 8), "Error: " + message + "\n");
}

void expectSuccess(const testsupport::RunResult& r, const std::string& out) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace pkgtest

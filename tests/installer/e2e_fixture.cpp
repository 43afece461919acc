/*
 * Runs pkg against a per-test root and checks its exit status and output. Each run gets the
 * fixture's root and TMPDIR, and TearDown then looks for leftovers in that same TMPDIR. Failure
 * output passes through normalise before comparison, so expected messages must spell temporary
 * names with N.
 */
#include "installer/e2e_fixture.h"

#include <unistd.h>

#include <string_view>

#include "base/fs.h"

namespace pkgtest {

void PkgE2E::SetUp() {
  // The root is not created here, so tests can check whether an install made it.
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
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    for (std::string_view prefix : {"install-", "pkginfo-", ".pkg-"}) {
      if (s.compare(i, prefix.size(), prefix) == 0) len = prefix.size();
    }
    // A prefix counts only when a digit follows: "install-4821/x" becomes "install-N/x", while
    // "install-N" stays as it is.
    if (len > 0 && digit(i + len)) {
      out.append(s, i, len).push_back('N');
      i += len;
      while (digit(i)) ++i;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

void expectFailure(const testsupport::RunResult& r, const std::string& progress, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(normalise(r.out), progress + message + "\n");
  // The 8 covers "Error: " (7) and the newline; later text on standard error is not compared.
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
  // readlink adds no terminator, so the length must come from n.
  return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace pkgtest

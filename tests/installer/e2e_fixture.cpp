/*
 * Runs the pkg binary as a child process against a root of the test's own and checks its exit
 * status, its output and the files it leaves. Commands go through pkg or, when they must die part
 * way, through killedAt; both append the root and redirect TMPDIR. Results go to expectFailure,
 * which masks random digits with normalise, or to expectSuccess, which compares the text as it is.
 * Trees are compared through snapshot, whose keys temporaries searches for leftover names.
 */
#include "installer/e2e_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "base/fs.h"

namespace pkgtest {

void PkgE2E::SetUp() {
  // The root is not made here, so a test can check that an installation creates it or leaves it
  // absent.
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

testsupport::RunResult PkgE2E::killedAt(const std::string& call, std::vector<std::string> args, int nth) const {
  // -f carries the trace into child processes, and -o /dev/null keeps it out of the captured
  // standard error. For "rename" and nth 2 the filter reads inject=rename:signal=SIGKILL:when=2,
  // so the first rename passes.
  std::vector<std::string> a = {"-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth),
                                testsupport::pkgBinary()};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("--root");
  a.push_back(root);
  testsupport::RunOptions opts;
  opts.setEnv = {{"TMPDIR", tmpdir}};
  return testsupport::runProgram("/usr/bin/strace", a, opts);
}

bool PkgE2E::canTrace() {
  if (!testsupport::exists("/usr/bin/strace")) return false;
  // The program being there is not enough: ptrace can be forbidden, as in some containers, so a
  // trivial command is traced first.
  return testsupport::runProgram("/usr/bin/strace", {"-f", "-o", "/dev/null", "/bin/true"}).status == 0;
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
    // Without a digit after it a prefix is ordinary text: "install-42/x" becomes "install-N/x",
    // while "install-log" stays.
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
  // The 8 extra characters are "Error: " and the newline, so only the first line counts and
  // anything printed after it is ignored.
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
  // readlink adds no terminating null, so the length must come from n.
  return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

namespace {

// A large file by its size and a hash of its bytes, read in pieces: a
// sparse file of hundreds of MiB is not held in memory.
std::string largeFile(const std::string& path, off_t size) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  size_t h = 0;
  std::string buf(1 << 20, '\0');
  ssize_t n;
  while (fd.valid() && (n = ::read(fd.get(), buf.data(), buf.size())) > 0)
    h = h * 1099511628211ull ^ std::hash<std::string_view>{}(std::string_view(buf.data(), static_cast<size_t>(n)));
  return std::to_string(size) + " bytes, hash " + std::to_string(h);
}

void snapshotInto(std::map<std::string, std::string>& out, const std::string& dir, const std::string& rel) {
  std::string here = rel.empty() ? dir : dir + "/" + rel;
  for (const auto& name : testsupport::listDir(here)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = dir + "/" + r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    // st_mode holds the type bits as well, in decimal here: a regular file with 0644 gives 33188.
    std::string mode = std::to_string(st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      out[r] = "dir " + mode;
      snapshotInto(out, dir, r);
    } else if (S_ISLNK(st.st_mode)) {
      out[r] = "link " + readLink(p);
    } else if (S_ISREG(st.st_mode)) {
      out[r] = "file " + mode + " " + (st.st_size > (1 << 20) ? largeFile(p, st.st_size) : testsupport::readFile(p));
    } else {
      out[r] = "other " + mode;
    }
  }
}

}  // namespace

std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& rel) {
  std::map<std::string, std::string> out;
  snapshotInto(out, dir, rel);
  return out;
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& [path, what] : snapshot(dir)) {
    // At the top level rfind finds no slash and returns npos; adding 1 wraps to 0, which keeps the
    // whole name.
    std::string last = path.substr(path.rfind('/') + 1);
    if (last.starts_with(".pkg-") || last == ".journal") found.push_back(path);
  }
  return found;
}

}  // namespace pkgtest

// pkg's static programs in a root that holds nothing else: busybox's static
// shell and commands, /dev/null, an empty /tmp and a CA certificate; no
// shared library, no /etc/hosts, no resolv.conf. That is a new system before
// its first package, and there pkg must build, install, list and remove.
// Needs root (chroot) and the static build of scripts/static; skips without.
#include <elf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::writeFile;

const std::string kStaticDir = PKG_STATIC_DIR;
const std::string kStaticPackage = kStaticDir + "/pkg-static-" PKG_VERSION ".pkg.tar.zst";
const std::string kBusybox = "/bin/busybox";
const std::string kChroot = "/usr/sbin/chroot";
const std::vector<const char*> kPrograms = {"pkg", "pkg-mkpkg", "pkg-query"};

// True when the file is an ELF program that names a program interpreter
// (the dynamic loader), or a shared object (nothing in the root is a
// static-pie program).
bool isDynamicElf(const std::string& path) {
  std::string bytes = readFile(path);
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return false;
  if (bytes[EI_CLASS] != ELFCLASS64) return true;
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (eh.e_type == ET_DYN) return true;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    size_t at = eh.e_phoff + size_t{i} * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > bytes.size()) return true;
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

// Every file under dir that a static system could not use: dynamic ELF
// files and anything named like a shared library.
std::vector<std::string> sharedPieces(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& name : testsupport::listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto& f : sharedPieces(path)) found.push_back(std::move(f));
    } else if (name.find(".so") != std::string::npos || (S_ISREG(st.st_mode) && isDynamicElf(path))) {
      found.push_back(path);
    }
  }
  return found;
}

std::string sha256Of(const std::string& path) { return runProgram("/usr/bin/sha256sum", {path}).out.substr(0, 64); }

// The source of the package built inside the root: a greeting script that
// busybox's sed makes from a template, after a patch changed the template.
const char* const kTemplate = "#!/bin/sh\necho 'Hello from @WHERE@'\n";
const char* const kBuildScript = "set -e\nsed 's/@WHERE@/the new root/' greet.in > greet\nchmod 755 greet\n";
const char* const kPatch =
    "--- a/greet.in\n"
    "+++ b/greet.in\n"
    "@@ -1,2 +1,2 @@\n"
    " #!/bin/sh\n"
    "-echo 'Hello from @WHERE@'\n"
    "+echo 'Patched hello from @WHERE@'\n";
const char* const kDate = "1700000000";
const char* const kDateText = "2023-11-14T22:13:20Z";
const std::string kNoCaRoots =
    "no CA certificates found in /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
    "/etc/ssl/cert.pem or /etc/ssl/certs/ (set SSL_CERT_FILE or SSL_CERT_DIR)";

class EmptyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for chroot";
    if (!std::all_of(kPrograms.begin(), kPrograms.end(), [](const char* p) { return exists(kStaticDir + "/" + p); })) {
      GTEST_SKIP() << "no static build in " << kStaticDir << " (scripts/static makes it)";
    }
    if (!exists(kBusybox) || isDynamicElf(kBusybox)) GTEST_SKIP() << "needs busybox-static's " << kBusybox;
    if (!exists(kChroot)) GTEST_SKIP() << "needs " << kChroot;
    makeRoot();
    makeSource();
  }

  // bin/ with busybox and a link for each of its applets, /dev/null, an
  // empty /tmp and the CA of the https server.
  void makeRoot() {
    writeFile(root_ + "/bin/busybox", readFile(kBusybox), 0755);
    auto applets = runProgram(kBusybox, {"--list"});
    ASSERT_EQ(applets.status, 0);
    size_t start = 0;
    for (size_t nl; (nl = applets.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string name = applets.out.substr(start, nl - start);
      if (name == "busybox") continue;
      ASSERT_EQ(symlink("busybox", (root_ + "/bin/" + name).c_str()), 0) << name;
    }
    ASSERT_EQ(mkdir((root_ + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(chmod((root_ + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(mknod((root_ + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod((root_ + "/dev/null").c_str(), 0666), 0);
    writeFile(root_ + "/ca.pem", readFile(https_->caFile()));
  }

  void putStaticPrograms(const std::string& dir) {
    for (const char* p : kPrograms) writeFile(root_ + dir + "/" + p, readFile(kStaticDir + "/" + p), 0755);
  }

  // The source archive, served under three routes: plainly, behind a
  // redirect and to the proxy; the patch beside the recipes in the root.
  void makeSource() {
    writeFile(tmp_.sub("src/hello-1.0/greet.in"), kTemplate);
    writeFile(tmp_.sub("src/hello-1.0/build.sh"), kBuildScript);
    const std::string archive = tmp_.sub("hello-1.0.tar.gz");
    auto tar = runProgram("/bin/tar", {"-czf", archive, "-C", tmp_.sub("src"), "hello-1.0"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    sha256_ = sha256Of(archive);
    const std::string body = readFile(archive);
    http_.serve("/hello-1.0.tar.gz", body);
    http_.redirect("/old/hello-1.0.tar.gz", "/hello-1.0.tar.gz");
    https_->serve("/hello-1.0.tar.gz", body);
    proxy_.setFallback([body](const testsupport::RecordedRequest& r) {
      testsupport::HttpResponse res;
      if (r.target == "http://hello.invalid/hello-1.0.tar.gz") {
        res.body = body;
      } else {
        res.status = 404;
      }
      return res;
    });
    writeFile(root_ + "/recipes/fix.patch", kPatch);
  }

  // The command run inside the root with exactly these variables.
  testsupport::RunResult inRoot(const std::vector<std::string>& command, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {root_};
    args.insert(args.end(), command.begin(), command.end());
    testsupport::RunOptions o;
    env.push_back("PATH=" + path_);
    env.push_back("SOURCE_DATE_EPOCH=" + std::string(kDate));
    o.env = env;
    return runProgram(kChroot, args, o);
  }

  // A recipe for the source at url, in the root; returns its path there.
  std::string recipe(const std::string& name, const std::string& url) {
    const std::string path = "/recipes/" + name + ".toml";
    writeFile(root_ + path,
              "name = \"hello\"\nversion = \"1.0\"\n"
              "[source]\nurl = \"" + url + "\"\nsha256 = \"" + sha256_ + "\"\npatches = [\"/recipes/fix.patch\"]\n"
              "[build]\ncommands = [\"patch -p1 -i ${srcdir}/fix.patch\", \"sh build.sh\"]\n"
              "[package]\ncommands = [\"mkdir -p ${pkgdir}/usr/bin\", \"cp greet ${pkgdir}/usr/bin/greet\",\n"
              "  \"pkg-mkpkg ${pkgdir} hello 1.0 Says hello from a new root\"]\n");
    return path;
  }

  // Builds the recipe over http (by name, through a redirect), https and a
  // proxy; installs what the https build made into / and lists, shows and
  // removes it. bin is where the programs under test lie in the root;
  // others are the packages installed before.
  void cycle(const std::string& bin, const std::vector<std::string>& others) {
    path_ = bin == "/bin" ? "/bin" : bin + ":/bin";
    const std::string pkg = bin + "/pkg";
    const std::string hostPkg = kStaticDir + "/pkg";
    EXPECT_TRUE(sharedPieces(root_).empty()) << testing::PrintToString(sharedPieces(root_));

    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"completion", "bash"}}) {
      std::vector<std::string> command = {pkg};
      command.insert(command.end(), args.begin(), args.end());
      auto in = inRoot(command);
      auto out = runProgram(hostPkg, args);
      EXPECT_EQ(in.status, 0) << args[0] << in.err;
      EXPECT_EQ(in.out, out.out) << args[0];
      EXPECT_FALSE(in.out.empty()) << args[0];
    }

    const std::string httpsUrl = https_->url("/hello-1.0.tar.gz");
    struct Source {
      const char* what;
      std::string url;
      std::vector<std::string> env;
      testsupport::HttpServer* server;
      std::vector<std::string> targets;  // the requests it must see
    } sources[] = {
        {"http by name, redirected", "http://localhost:" + std::to_string(http_.port()) + "/old/hello-1.0.tar.gz",
         {}, &http_, {"/old/hello-1.0.tar.gz", "/hello-1.0.tar.gz"}},
        {"https", httpsUrl, {"SSL_CERT_FILE=/ca.pem"}, https_.get(), {"/hello-1.0.tar.gz"}},
        {"http through a proxy", "http://hello.invalid/hello-1.0.tar.gz",
         {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy_.port())}, &proxy_,
         {"http://hello.invalid/hello-1.0.tar.gz"}},
    };
    int n = 0;
    for (auto& s : sources) {
      SCOPED_TRACE(s.what);
      s.server->clearRequests();
      const std::string work = "/work/" + std::to_string(++n);
      auto build = inRoot({pkg, "build", "--work-dir", work, recipe("hello" + std::to_string(n), s.url)}, s.env);
      ASSERT_EQ(build.status, 0) << build.out << build.err;
      EXPECT_NE(build.out.find(work + "/packages/hello-1.0/hello-1.0.pkg.tar.zst\nPackage hello-1.0 built successfully\n"),
                std::string::npos)
          << build.out;
      std::vector<std::string> seen;
      for (const auto& r : s.server->requests()) seen.push_back(r.target);
      EXPECT_EQ(seen, s.targets);
    }

    // With no roots anywhere in the root and none named, https is refused.
    auto noCa = inRoot({pkg, "build", "--work-dir", "/work/no-ca", recipe("no-ca", httpsUrl)});
    EXPECT_EQ(noCa.status, 1);
    EXPECT_NE(noCa.out.find("failed to download " + httpsUrl + ": Get \"" + httpsUrl + "\": " + kNoCaRoots + "\n"),
              std::string::npos)
        << noCa.out;

    const std::string package = "/work/2/packages/hello-1.0/hello-1.0.pkg.tar.zst";
    auto install = inRoot({pkg, "install", package});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(install.out, "Installing package from " + package + "...\nPackage installed successfully\n");
    auto greet = inRoot({"/usr/bin/greet"});
    EXPECT_EQ(greet.status, 0) << greet.err;
    EXPECT_EQ(greet.out, "Patched hello from the new root\n");
    auto owner = inRoot({bin + "/pkg-query", "owner", "/usr/bin/greet"});
    EXPECT_EQ(owner.status, 0) << owner.err;
    EXPECT_EQ(owner.out, "usr/bin/greet: hello\n");
    auto check = inRoot({bin + "/pkg-query", "check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    std::string listed = "Installed packages:\n";
    std::vector<std::string> all = others;
    all.push_back("hello");
    std::sort(all.begin(), all.end());
    for (const auto& p : all) listed += "  " + p + "\n";
    EXPECT_EQ(inRoot({pkg, "list"}).out, listed);
    EXPECT_EQ(inRoot({pkg, "info", "hello"}).out,
              std::string("Package: hello\nVersion: 1.0\nDescription: Says hello from a new root\nInstall date: ") +
                  kDateText + "\nFiles (1):\n  usr/bin/greet\n");

    auto remove = inRoot({pkg, "remove", "hello"});
    EXPECT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(remove.out, "Removing package hello...\nPackage hello removed successfully\n");
    EXPECT_FALSE(exists(root_ + "/usr/bin/greet"));
    EXPECT_TRUE(testsupport::listDir(root_ + "/tmp").empty()) << testing::PrintToString(testsupport::listDir(root_ + "/tmp"));
  }

  testsupport::TempDir tmp_;
  const std::string root_ = tmp_.sub("root");
  testsupport::HttpServer http_;
  std::unique_ptr<testsupport::HttpServer> https_ = testsupport::HttpServer::Https();
  testsupport::HttpServer proxy_;
  std::string sha256_;
  std::string path_ = "/bin";
};

TEST_F(EmptyRoot, StaticProgramsBuildAndInstallThere) {
  putStaticPrograms("/bin");
  cycle("/bin", {});
}

// The package scripts/static --package makes, installed by the static pkg:
// afterwards the root holds only what the package put there, and the same
// cycle runs on the installed programs.
TEST_F(EmptyRoot, StaticPackageInstallsPkgIntoTheRoot) {
  if (!exists(kStaticPackage)) GTEST_SKIP() << "no " << kStaticPackage << " (scripts/static --package makes it)";
  putStaticPrograms("/bin");
  writeFile(root_ + "/pkg-static.pkg.tar.zst", readFile(kStaticPackage));
  auto install = inRoot({"/bin/pkg", "install", "/pkg-static.pkg.tar.zst"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* p : kPrograms) ASSERT_EQ(unlink((root_ + "/bin/" + p).c_str()), 0) << p;

  for (const char* f : {"usr/bin/pkg", "usr/bin/pkg-mkpkg", "usr/bin/pkg-query", "usr/share/man/man8/pkg.8", "usr/share/man/man1/pkg-mkpkg.1",
                        "usr/share/man/man5/pkg-recipe.5", "usr/share/man/man5/pkg-package.5",
                        "usr/share/bash-completion/completions/pkg", "usr/share/zsh/site-functions/_pkg",
                        "usr/share/fish/vendor_completions.d/pkg.fish"}) {
    EXPECT_TRUE(exists(root_ + "/" + f)) << f;
  }
  // The completion script it carries is the one the program prints.
  EXPECT_EQ(readFile(root_ + "/usr/share/bash-completion/completions/pkg"),
            runProgram(kStaticDir + "/pkg", {"completion", "bash"}).out);
  cycle("/usr/bin", {"pkg"});
}

}  // namespace

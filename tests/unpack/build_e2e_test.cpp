// Unpacking as `pkg build` does it, end to end through the binary: archives
// made here by the real tools, served from loopback, unpacked into the
// work tree, then inspected there and set beside what the other archivers
// make of them. And the package reader of `pkg install`, which refuses
// what unpacking refuses.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/run.h"
#include "unpack/writers.h"

namespace {

using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::writeFile;

// Fixed offset, no daylight saving, no time-zone database needed: MS-DOS
// times in zip files are local, and zip and pkg both read this.
constexpr const char* kZone = "PKG+5";

class BuildUnpackE2E : public testing::Test {
 protected:
  RunOptions options() const {
    RunOptions o;
    o.setEnv = {{"TMPDIR", t.path()}, {"TZ", kZone}};
    o.cwd = t.path();
    o.umask = 022;
    return o;
  }

  // Runs a shell command in dir; fails the test when it fails.
  void sh(const std::string& dir, const std::string& command) {
    RunOptions o = options();
    o.cwd = dir;
    auto r = runProgram("/bin/sh", {"-c", command}, o);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
  }

  // Serves the archive and builds a recipe for it with the given commands;
  // unprivileged: as a user other than root (see unprivileged()).
  RunResult build(const std::string& name, const std::string& archive, const std::string& commands,
                  bool unprivileged = false) {
    std::vector<std::string> args = {"build", recipeFor(name, archive, commands), "-w", t.sub("work")};
    if (!unprivileged) return testsupport::runPkg(args, options());
    args.insert(args.begin(), testsupport::pkgBinary());
    return run(args, true);
  }

  // Serves the archive; the recipe building it with the given commands.
  std::string recipeFor(const std::string& name, const std::string& archive, const std::string& commands) {
    const std::string file = name + "-1.0" + archive.substr(archive.find('.'));
    server.serve("/" + file, readFile(archive));
    auto sum = runProgram("/usr/bin/sha256sum", {archive});
    const std::string recipe = t.sub(name + ".toml");
    writeFile(recipe, "name = \"" + name + "\"\nversion = \"1.0\"\n[source]\nurl = \"" + server.url("/" + file) +
                          "\"\nsha256 = \"" + sum.out.substr(0, 64) + "\"\n[build]\ncommands = " + commands +
                          "\n[package]\ncommands = []\n");
    return recipe;
  }

  // Runs argv[0] with the rest; unprivileged: when the test runs as root,
  // as the user nobody instead, in a test folder opened to all for it.
  RunResult run(std::vector<std::string> argv, bool unprivileged = false) {
    if (unprivileged && ::geteuid() == 0) {
      argv.insert(argv.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
      argv.insert(argv.begin(), "/usr/bin/setpriv");
    }
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return runProgram(program, argv, options());
  }

  // Whether an unprivileged run can go ahead: as root, the test folder is
  // opened to the user nobody, and the binary and the folder must be
  // within its reach.
  bool unprivileged() {
    if (::geteuid() != 0) return true;
    if (::chmod(t.path().c_str(), 0777) != 0) return false;
    return othersCanReach(testsupport::pkgBinary()) && othersCanReach(t.path());
  }

  static bool othersCanReach(const std::string& path) {
    for (std::string p = path; !p.empty() && p != "/"; p = p.substr(0, p.rfind('/'))) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
  }

  // "path type mode mtime" of everything below dir, sorted, as find prints it.
  std::string listing(const std::string& dir) {
    RunOptions o = options();
    o.cwd = dir;
    auto r = runProgram("/bin/sh", {"-c", "find . -mindepth 1 -printf '%P %y %m %T@\\n' | LC_ALL=C sort"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string sources(const std::string& name) const { return t.sub("work/sources/" + name + "-1.0"); }

  static std::string ok(const std::string& name, const std::string& commandOutput = "") {
    return "Building package " + name + "-1.0...\n" + commandOutput + "Package " + name + "-1.0 built successfully\n";
  }

  testsupport::TempDir t;
  testsupport::HttpServer server;
};

struct Stamp {
  const char* path;
  long long sec;
  long nsec;
};

// "path sec.nsec" of an entry itself (a link is not followed).
std::string timeOf(const std::string& root, const std::string& rel) {
  struct stat st;
  if (::lstat((root + "/" + rel).c_str(), &st) != 0) return rel + " missing";
  char buf[64];
  std::snprintf(buf, sizeof buf, " %lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return rel + buf;
}

// Dates years back, all at even seconds (MS-DOS times have two-second
// steps), one with a fraction that only pax keeps.
const Stamp kTree[] = {
    {"pkg-1.0/sub/file.txt", 1234567890, 123456789},
    {"pkg-1.0/a.txt", 1325473446, 0},
    {"pkg-1.0/link", 1210057690, 0},
    {"pkg-1.0/empty", 1167609602, 0},
    {"pkg-1.0/sub", 1278580212, 0},
    {"pkg-1.0", 1299215168, 0},
};
// Before 1970: GNU tar writes it in base-256, pax as a negative record.
const Stamp kOld = {"pkg-1.0/old.txt", -157766400, 0};

TEST_F(BuildUnpackE2E, ModificationTimesComeFromTheArchive) {
  struct Case {
    const char* archive;
    const char* command;  // run in the tree's parent; ARCHIVE is the output
    bool fraction;        // keeps the nanoseconds
    bool before1970;
    bool dot;             // archived as "." so the destination itself is an entry
  };
  const Case cases[] = {
      {"gnu.tar.gz", "tar --format=gnu -czf ARCHIVE .", false, true, true},
      {"pax.tar.xz", "tar --format=pax -cJf ARCHIVE .", true, true, true},
      {"bsd.tar.zst", "bsdtar --zstd -cf ARCHIVE pkg-1.0", false, true, false},
      {"bsd-pax.tar", "bsdtar --format=pax -cf ARCHIVE pkg-1.0", true, true, false},
      {"infozip.zip", "zip -qry ARCHIVE pkg-1.0", false, false, false},
      {"dos-times.zip", "zip -qryX ARCHIVE pkg-1.0", false, false, false},
  };
  const time_t started = ::time(nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string tree = t.sub("tree" + std::to_string(n));
    const std::string name = "t" + std::to_string(n++);
    writeFile(tree + "/pkg-1.0/sub/file.txt", "file\n");
    writeFile(tree + "/pkg-1.0/a.txt", "a\n");
    if (c.before1970) writeFile(tree + "/pkg-1.0/old.txt", "old\n");
    ASSERT_EQ(::symlink("a.txt", (tree + "/pkg-1.0/link").c_str()), 0);
    ASSERT_EQ(::mkdir((tree + "/pkg-1.0/empty").c_str(), 0755), 0);
    std::vector<Stamp> want(std::begin(kTree), std::end(kTree));
    if (c.before1970) want.push_back(kOld);
    std::string touch;
    for (const Stamp& s : want) {
      char at[48];
      std::snprintf(at, sizeof at, "@%lld.%09ld", s.sec, s.nsec);
      touch += std::string("touch -h -d ") + at + " " + s.path + " && ";
    }
    ASSERT_NO_FATAL_FAILURE(sh(tree, touch + "true"));
    std::string cmd = c.command;
    cmd.replace(cmd.find("ARCHIVE"), 7, t.sub(c.archive));
    ASSERT_NO_FATAL_FAILURE(sh(tree, cmd));

    auto res = build(name, t.sub(c.archive), "[\"true\"]");
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, ok(name));
    for (const Stamp& s : want) {
      Stamp e = s;
      if (!c.fraction) e.nsec = 0;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %lld.%09ld", e.sec, e.nsec);
      EXPECT_EQ(timeOf(sources(name), s.path), s.path + std::string(buf));
    }
    // The destination existed before the unpacking: its time is its own.
    struct stat st;
    ASSERT_EQ(::stat(sources(name).c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, started - 1) << "dot entry: " << c.dot;
  }
}

// A generated file dated after its input and a Makefile rule that
// regenerates it when older: the release must build without the generator,
// as GNU releases made by autotools do.
TEST_F(BuildUnpackE2E, GeneratedFilesStayNewerThanTheirInputs) {
  const std::string tree = t.sub("tree");
  writeFile(tree + "/hello-2.10/configure.ac", "AC_INIT([hello], [2.10])\n");
  // Big enough that writing it takes longer than one tick of the clock
  // that stamps files, so what is unpacked after it is newer.
  std::string log;
  while (log.size() < (32u << 20)) log += "2014-01-02  A. Maintainer  <am@example.org>\n\n\t* Release 2.10.\n\n";
  writeFile(tree + "/hello-2.10/ChangeLog", log);
  writeFile(tree + "/hello-2.10/configure", "#!/bin/sh\necho configured > config.status\n", 0755);
  writeFile(tree + "/hello-2.10/Makefile",
            "all: config.status\n"
            "config.status: configure\n"
            "\t@./configure\n"
            "configure: configure.ac\n"
            "\t@aclocal-1.14 && autoconf\n");
  ASSERT_NO_FATAL_FAILURE(sh(tree,
                             "touch -d @1388534400 hello-2.10/configure.ac && "
                             "touch -d @1388620800 hello-2.10/configure hello-2.10/Makefile hello-2.10/ChangeLog"));
  // configure first: unpacked with the time of unpacking, the input would be the newer file.
  ASSERT_NO_FATAL_FAILURE(
      sh(tree, "tar -czf " + t.sub("hello.tar.gz") + " hello-2.10/configure hello-2.10/Makefile hello-2.10/ChangeLog hello-2.10/configure.ac"));

  auto res = build("hello", t.sub("hello.tar.gz"), "[\"make\"]");
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, ok("hello"));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(readFile(sources("hello") + "/hello-2.10/config.status"), "configured\n");
}

// Sets a header field and recomputes the block's checksum.
void patchHeader(std::string& tar, size_t block, size_t off, const std::string& value) {
  char* b = tar.data() + block * 512;
  std::memcpy(b + off, value.data(), value.size());
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(b[i]);
  std::snprintf(b + 148, 8, "%06o", sum);
}

TEST_F(BuildUnpackE2E, NumericFieldEndsAtItsFirstNul) {
  const std::string tree = t.sub("tree");
  writeFile(tree + "/n-1.0/empty", "");
  writeFile(tree + "/n-1.0/next.txt", "next\n");
  ASSERT_NO_FATAL_FAILURE(sh(tree, "tar --format=ustar -cf " + t.sub("plain.tar") + " n-1.0/empty n-1.0/next.txt"));
  std::string tar = readFile(t.sub("plain.tar"));
  ASSERT_EQ(tar.compare(0, 11, "n-1.0/empty"), 0);
  // Seven NULs, "0016", NUL: the size is 0, as GNU tar and bsdtar read it.
  patchHeader(tar, 0, 124, std::string(7, '\0') + "0016" + std::string(1, '\0'));
  writeFile(t.sub("nul.tar"), tar);
  ASSERT_EQ(runProgram("/bin/tar", {"-tf", t.sub("nul.tar")}).out, "n-1.0/empty\nn-1.0/next.txt\n");

  auto res = build("nul", t.sub("nul.tar"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("nul"));
  EXPECT_EQ(readFile(sources("nul") + "/n-1.0/empty"), "");
  EXPECT_EQ(readFile(sources("nul") + "/n-1.0/next.txt"), "next\n");
}

TEST_F(BuildUnpackE2E, LargePaxRecordsOfUnusedKeysAreSkipped) {
  const std::string longName = "x-1.0/" + std::string(150, 'd') + "/file.txt";
  // One pax header holding an 8 MiB comment beside the long path the entry needs.
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
      "    for name, data, extra in [(sys.argv[2], b'payload\\n', {'comment': 'c' * (8 << 20)}),\n"
      "                              ('x-1.0/after.txt', b'after\\n', {'GNU.note': 'n' * (2 << 20)})]:\n"
      "        i = tarfile.TarInfo(name); i.size = len(data); i.pax_headers = extra\n"
      "        t.addfile(i, io.BytesIO(data))\n";
  writeFile(t.sub("mk.py"), script);
  auto mk = runProgram("/usr/bin/python3", {t.sub("mk.py"), t.sub("pax.tar.gz"), longName}, options());
  ASSERT_EQ(mk.status, 0) << mk.err;

  auto res = build("pax", t.sub("pax.tar.gz"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("pax"));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(readFile(sources("pax") + "/" + longName), "payload\n");
  EXPECT_EQ(readFile(sources("pax") + "/x-1.0/after.txt"), "after\n");
}

// GNU tar archives a file named twice as a hard link to itself, as the
// binutils 2.40 release tarball holds for every file: the link changes
// nothing, while a link to a missing file or one where a directory stands
// still fails.
TEST_F(BuildUnpackE2E, HardLinksToThemselvesLeaveTheFile) {
  const std::string tree = t.sub("tree");
  writeFile(tree + "/s-1.0/COPYING", "copying\n");
  writeFile(tree + "/s-1.0/sub/file.c", "int x;\n");
  ASSERT_NO_FATAL_FAILURE(sh(tree, "tar -cJf " + t.sub("self.tar.xz") + " s-1.0 s-1.0/COPYING s-1.0/sub/file.c"));
  ASSERT_NE(runProgram("/bin/tar", {"-tvf", t.sub("self.tar.xz")}).out.find("s-1.0/COPYING link to s-1.0/COPYING"),
            std::string::npos);

  auto res = build("s", t.sub("self.tar.xz"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("s"));
  EXPECT_EQ(readFile(sources("s") + "/s-1.0/COPYING"), "copying\n");
  EXPECT_EQ(readFile(sources("s") + "/s-1.0/sub/file.c"), "int x;\n");

  // The same link entry with no file before it: nothing to link to.
  ASSERT_NO_FATAL_FAILURE(sh(tree, "tar -cf " + t.sub("only.tar") + " s-1.0/COPYING s-1.0/COPYING && "
                                   "tar --delete -f " + t.sub("only.tar") + " --occurrence=1 s-1.0/COPYING"));
  ASSERT_EQ(runProgram("/bin/tar", {"-tvf", t.sub("only.tar")}).out.find("-rw"), std::string::npos);
  auto lone = build("lone", t.sub("only.tar"), "[\"true\"]");
  EXPECT_EQ(lone.status, 1);
  EXPECT_NE(lone.err.find("s-1.0/COPYING: making hard link for: link "), std::string::npos) << lone.err;
}

// "path mode seconds" of each path below root.
std::string modesOf(const std::string& root, const std::vector<std::string>& rels) {
  std::string out;
  for (const auto& rel : rels) {
    struct stat st;
    if (::lstat((root + "/" + rel).c_str(), &st) != 0) {
      out += rel + " missing\n";
      continue;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " %04o %lld\n", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<long long>(st.st_mtim.tv_sec));
    out += rel + buf;
  }
  return out;
}

// A directory made by the unpacking ends with the mode and time of its own
// entry wherever that entry stands, the last of several winning, as GNU tar
// makes it (bsdtar and unzip keep the first, or the parent's 0755); the
// destination, which existed before, keeps its own.
TEST_F(BuildUnpackE2E, DirectoriesTakeTheirEntrysModeWhereverItStands) {
  const std::string script =
      "import io, struct, sys, tarfile, zipfile\n"
      "entries = [('./', 0o700, 1000000000), ('m-1.0/c/d/e/f', 0o644, 1000000000),\n"
      "           ('m-1.0/c/d/', 0o700, 1100000000), ('m-1.0/c/', 0o711, 1200000000),\n"
      "           ('m-1.0/r/', 0o750, 1300000000), ('m-1.0/r/x', 0o644, 1000000000),\n"
      "           ('m-1.0/r/', 0o705, 1400000000)]\n"
      "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
      "    for name, mode, mtime in entries:\n"
      "        i = tarfile.TarInfo(name); i.mode = mode; i.mtime = mtime\n"
      "        i.type = tarfile.DIRTYPE if name.endswith('/') else tarfile.REGTYPE\n"
      "        t.addfile(i, None if i.isdir() else io.BytesIO(b''))\n"
      "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
      "    for name, mode, mtime in entries[1:]:\n"
      "        i = zipfile.ZipInfo(name); i.create_system = 3\n"
      "        i.external_attr = ((0o40000 if name.endswith('/') else 0o100000) | mode) << 16\n"
      "        i.extra = struct.pack('<HHBI', 0x5455, 5, 1, mtime)\n"
      "        z.writestr(i, b'')\n";
  writeFile(t.sub("mk.py"), script);
  auto mk = runProgram("/usr/bin/python3", {t.sub("mk.py"), t.sub("m.tar"), t.sub("m.zip")}, options());
  ASSERT_EQ(mk.status, 0) << mk.err;

  const std::vector<std::string> rels = {"m-1.0/c", "m-1.0/c/d", "m-1.0/r", "m-1.0/r/x", "m-1.0/c/d/e/f"};
  const std::string want =
      "m-1.0/c 0711 1200000000\n"
      "m-1.0/c/d 0700 1100000000\n"
      "m-1.0/r 0705 1400000000\n"
      "m-1.0/r/x 0644 1000000000\n"
      "m-1.0/c/d/e/f 0644 1000000000\n";
  // The peer: GNU tar, as root keeping modes as archived (none here has
  // bits that the umask would take).
  const std::string peer = t.sub("gnu");
  ASSERT_EQ(::mkdir(peer.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(sh(peer, "tar -xf " + t.sub("m.tar")));
  EXPECT_EQ(modesOf(peer, rels), want);

  for (const char* archive : {"m.tar", "m.zip"}) {
    SCOPED_TRACE(archive);
    const std::string name = archive[2] == 't' ? "mt" : "mz";
    auto res = build(name, t.sub(archive), "[\"true\"]");
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, ok(name));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(modesOf(sources(name), rels), want);
    // Made as a parent and never listed: 0755, the time of unpacking.
    EXPECT_EQ(testsupport::modeOf(sources(name) + "/m-1.0/c/d/e") & 07777, 0755u);
    EXPECT_EQ(testsupport::modeOf(sources(name)) & 07777, 0755u);
  }
}

// Read-only directories listed before their contents, as the archivers
// list them, unpack as an unprivileged user, as they do with GNU tar,
// bsdtar and unzip, to the same tree.
TEST_F(BuildUnpackE2E, ReadOnlyDirectoriesUnpackAsAnUnprivilegedUser) {
  if (!unprivileged()) GTEST_SKIP() << "not reachable by other users";
  const std::string tree = t.sub("tree");
  writeFile(tree + "/ro-1.0/bin/tool", "#!/bin/sh\n", 0555);
  writeFile(tree + "/ro-1.0/share/doc/README", "read me\n", 0444);
  writeFile(tree + "/ro-1.0/share/doc/big", std::string(3 << 20, 'b'), 0444);
  ASSERT_NO_FATAL_FAILURE(sh(tree,
                             "chmod 0555 ro-1.0/bin ro-1.0/share/doc ro-1.0/share ro-1.0 && "
                             "touch -d @1300000000 ro-1.0/bin/tool ro-1.0/share/doc/README ro-1.0/share/doc/big && "
                             "touch -d @1400000000 ro-1.0/bin ro-1.0/share/doc ro-1.0/share ro-1.0 && "
                             "tar -czf " + t.sub("ro.tar.gz") + " ro-1.0 && zip -qr " + t.sub("ro.zip") + " ro-1.0"));
  ASSERT_EQ(runProgram("/bin/tar", {"-tzf", t.sub("ro.tar.gz")}).out.substr(0, 7), "ro-1.0/");

  struct Case {
    const char* archive;
    std::vector<std::vector<std::string>> peers;  // each unpacks the archive into the working folder
  };
  const Case cases[] = {
      {"ro.tar.gz", {{"/bin/tar", "-xzf"}, {"/usr/bin/bsdtar", "-xf"}}},
      {"ro.zip", {{"/usr/bin/unzip", "-q"}, {"/usr/bin/bsdtar", "-xf"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string name = "ro" + std::to_string(n++);
    auto res = build(name, t.sub(c.archive), "[\"true\"]", true);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.out, ok(name));
    EXPECT_EQ(res.err, "");
    const std::string got = listing(sources(name));
    EXPECT_EQ(got, listing(tree));
    for (const auto& peer : c.peers) {
      const std::string dir = t.sub(name + "-" + peer[0].substr(peer[0].rfind('/') + 1));
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
      auto r = run({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" \"$2\" \"$3\"", dir, peer[0], peer[1], t.sub(c.archive)},
                   true);
      ASSERT_EQ(r.status, 0) << peer[0] << ": " << r.err;
      EXPECT_EQ(listing(dir), got) << peer[0];
    }
  }
}

// Without the extended timestamp, a zip entry's time comes from Info-ZIP's
// older Unix field, before the MS-DOS time: as unzip reads them.
TEST_F(BuildUnpackE2E, ZipTimesFromTheInfoZipUnixField) {
  const std::string script =
      "import struct, sys, zipfile\n"
      "def ut(m): return struct.pack('<HHBI', 0x5455, 5, 1, m)\n"
      "def ux(a, m, ids=b''): return struct.pack('<HHII', 0x5855, 8 + len(ids), a, m) + ids\n"
      "entries = [('z-1.0/ux', ux(1500000000, 1234567890)),\n"
      "           ('z-1.0/ux-with-owner', ux(1500000000, 1234567000, struct.pack('<HH', 1000, 1000))),\n"
      "           ('z-1.0/ux-then-ut', ux(1500000000, 1111111111) + ut(1222222222)),\n"
      "           ('z-1.0/ut-then-ux', ut(1333333333) + ux(1500000000, 1444444444)),\n"
      "           ('z-1.0/dos', b''), ('z-1.0/dir/', ux(1500000000, 1555555555))]\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, extra in entries:\n"
      "        i = zipfile.ZipInfo(name, date_time=(2020, 2, 2, 10, 20, 30)); i.create_system = 3\n"
      "        i.external_attr = (0o40755 if name.endswith('/') else 0o100644) << 16\n"
      "        i.extra = extra\n"
      "        z.writestr(i, b'' if name.endswith('/') else name.encode())\n";
  writeFile(t.sub("mk.py"), script);
  auto mk = runProgram("/usr/bin/python3", {t.sub("mk.py"), t.sub("ux.zip")}, options());
  ASSERT_EQ(mk.status, 0) << mk.err;

  auto res = build("ux", t.sub("ux.zip"), "[\"true\"]");
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(res.out, ok("ux"));
  const std::vector<std::string> rels = {"z-1.0/ux", "z-1.0/ux-with-owner", "z-1.0/ux-then-ut", "z-1.0/ut-then-ux",
                                         "z-1.0/dos", "z-1.0/dir"};
  // 2020-02-02 10:20:30 at five hours behind UTC.
  const std::string want =
      "z-1.0/ux 0644 1234567890\n"
      "z-1.0/ux-with-owner 0644 1234567000\n"
      "z-1.0/ux-then-ut 0644 1222222222\n"
      "z-1.0/ut-then-ux 0644 1333333333\n"
      "z-1.0/dos 0644 1580656830\n"
      "z-1.0/dir 0755 1555555555\n";
  EXPECT_EQ(modesOf(sources("ux"), rels), want);
  const std::string peer = t.sub("unzip");
  ASSERT_EQ(::mkdir(peer.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(sh(peer, "unzip -q " + t.sub("ux.zip")));
  EXPECT_EQ(modesOf(peer, rels), want);
}

// A file whose data breaks off ends short and carries the time of its
// writing, not the archived one, whichever way it was written; whole files
// before it keep theirs. GNU tar leaves the same.
TEST_F(BuildUnpackE2E, FileCutShortKeepsNoArchivedTime) {
  struct Case {
    const char* name;
    size_t size;  // of the file that is cut; above 1 MiB a writer takes it in chunks
  };
  const Case cases[] = {{"small", 65536}, {"large", 3u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = t.sub(std::string("tree-") + c.name);
    writeFile(tree + "/cut-1.0/whole.txt", "whole\n");
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    writeFile(tree + "/cut-1.0/cut.bin", data);
    const std::string full = t.sub(std::string(c.name) + "-full.tar");
    ASSERT_NO_FATAL_FAILURE(sh(tree, "touch -d @1234567890 cut-1.0/whole.txt cut-1.0/cut.bin && "
                                     "tar --format=gnu -cf " + full + " cut-1.0/whole.txt cut-1.0/cut.bin"));
    // Cut in the middle of cut.bin's data: two headers and whole.txt's block before it.
    const std::string archive = t.sub(std::string(c.name) + ".tar");
    const size_t keep = 3 * 512 + c.size / 2;
    writeFile(archive, readFile(full).substr(0, keep));

    const time_t started = ::time(nullptr);
    const std::string name = std::string("cut") + c.name;
    auto res = build(name, archive, "[\"true\"]");
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("reading file in tar archive: "), std::string::npos) << res.err;
    const std::string got = sources(name) + "/cut-1.0/cut.bin";
    struct stat st;
    ASSERT_EQ(::stat(got.c_str(), &st), 0);
    EXPECT_LT(st.st_size, static_cast<off_t>(c.size));
    EXPECT_GE(st.st_mtim.tv_sec, started - 1);
    EXPECT_EQ(modesOf(sources(name), {"cut-1.0/whole.txt"}), "cut-1.0/whole.txt 0644 1234567890\n");

    const std::string peer = t.sub(std::string("gnu-") + c.name);
    ASSERT_EQ(::mkdir(peer.c_str(), 0755), 0);
    RunOptions o = options();
    o.cwd = peer;
    EXPECT_NE(runProgram("/bin/tar", {"-xf", archive}, o).status, 0);
    ASSERT_EQ(::stat((peer + "/cut-1.0/cut.bin").c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, started - 1);
  }
}

// An entry of a package that would leave the root is passed over by install
// with the line unpacking writes for the same entry, once; the rest installs.
TEST_F(BuildUnpackE2E, PackageReaderLogsWhatItRefusesAsUnpackingDoes) {
  struct Case {
    const char* package;
    const char* command;  // run in the package's folder; ARCHIVE is the output
  };
  const Case cases[] = {
      // The record first: read as the package streams by.
      {"first.tar", "tar -cPf ARCHIVE .pkginfo usr/bin/tool ../evil"},
      // The record last: the package is staged first.
      {"last.tar.gz", "bsdtar -czPf ARCHIVE usr/bin/tool ../evil .pkginfo"},
      {"p.zip", "zip -q ARCHIVE .pkginfo ../evil usr/bin/tool"},
  };
  writeFile(t.sub("evil"), "evil\n");
  struct stat evil;
  ASSERT_EQ(::stat(t.sub("evil").c_str(), &evil), 0);
  writeFile(t.sub("stage/.pkginfo"), "name = \"p\"\nversion = \"1\"\nfiles = [\"usr/bin/tool\"]\n");
  writeFile(t.sub("stage/usr/bin/tool"), "tool\n", 0755);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const std::string archive = t.sub(c.package);
    std::string cmd = c.command;
    cmd.replace(cmd.find("ARCHIVE"), 7, archive);
    ASSERT_NO_FATAL_FAILURE(sh(t.sub("stage"), cmd));
    const std::string kind = std::string(c.package).ends_with(".zip") ? "zip" : "tar";
    const std::string tail = " [ERROR] Reading file in " + kind +
                             " archive: checking path traversal attempt: illegal file path: ../evil\n";

    const std::string root = t.sub("root" + std::to_string(n));
    auto inst = testsupport::runPkg({"install", "--root", root, archive}, options());
    EXPECT_EQ(inst.status, 0) << inst.err;
    EXPECT_EQ(inst.out, "Installing package from " + archive + "...\nPackage installed successfully\n");
    ASSERT_EQ(inst.err.size(), 19 + tail.size()) << inst.err;
    EXPECT_EQ(inst.err.substr(19), tail);
    EXPECT_EQ(readFile(root + "/usr/bin/tool"), "tool\n");
    // "../evil" from the root is the test's own file: still the same one.
    struct stat now;
    ASSERT_EQ(::stat(t.sub("evil").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, evil.st_ino);
    EXPECT_EQ(readFile(t.sub("evil")), "evil\n");
    EXPECT_FALSE(testsupport::exists(root + "/evil"));

    // Unpacking the same file writes the same line.
    const std::string name = "u" + std::to_string(n++);
    auto res = build(name, archive, "[\"true\"]");
    EXPECT_EQ(res.status, 0) << res.err;
    ASSERT_EQ(res.err.size(), inst.err.size()) << res.err;
    EXPECT_EQ(res.err.substr(19), inst.err.substr(19));
  }
}

// Standard error with the time stamps of its log lines cut off.
std::string withoutStamps(const std::string& err) {
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size() - 1;
    std::string line = err.substr(at, nl + 1 - at);
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[16] == ':') line.erase(0, 20);
    out += line;
    at = nl + 1;
  }
  return out;
}

// A zip's files are opened, read and inflated on the writers, all at once.
// With several bad entries the failure is still the first in archive order
// and standard error is what one writer prints (one CPU), whichever entry a
// writer happens to fail first.
TEST_F(BuildUnpackE2E, ZipFailsAtItsFirstBadEntryAsOneWriterDoes) {
  using unpacktest::ZipEntryOptions;
  // Text that inflates at about the speed of real sources.
  auto text = [](size_t size, uint32_t seed) {
    std::string d;
    d.reserve(size);
    for (uint32_t x = seed; d.size() < size;) {
      x = x * 1103515245u + 12345u;
      d += "int v" + std::to_string((x >> 16) % 997) + " = " + std::to_string(x % 31) + ";\n";
    }
    d.resize(size);
    return d;
  };
  auto file = [&](const std::string& name, size_t size = 1000) {
    ZipEntryOptions e;
    e.name = name.find('/') == std::string::npos ? "z-1.0/d/" + name : name;
    e.data = text(size, static_cast<uint32_t>(name.size() * 7919 + size));
    e.method = 8;
    return e;
  };
  auto header = [&](const std::string& name) {
    ZipEntryOptions e = file(name);
    e.badLocalHeader = true;
    return e;
  };
  auto checksum = [&](const std::string& name, size_t size = 1000) {
    ZipEntryOptions e = file(name, size);
    e.badCrc = true;
    return e;
  };
  auto method = [&](const std::string& name) {
    ZipEntryOptions e = file(name);
    e.method = 99;
    return e;
  };
  auto dir = [](const std::string& name, bool badHeader = false) {
    ZipEntryOptions e;
    e.name = name;
    e.externalAttrs = 040755u << 16;
    e.badLocalHeader = badHeader;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int, ZipEntryOptions>> bad;  // placed before the good file of that number
    std::string message;                               // the destination written as OUT
  };
  const std::string notZip = ": open compressed file: zip: not a valid zip file";
  const Case cases[] = {
      {"a broken header, then a checksum, then a method",
       {{100, header("h")}, {150, checksum("c")}, {200, method("m")}},
       "z-1.0/d/h" + notZip},
      {"a large file failing its check at its end, a broken header right after",
       {{100, checksum("big", 8u << 20)}, {101, header("h")}},
       "OUT/z-1.0/d/big: writing file: zip: checksum error"},
      {"a broken header, then a method refused before any writer",
       {{100, header("h")}, {101, method("m")}},
       "z-1.0/d/h" + notZip},
      {"names leaving the destination before and after the failure",
       {{50, file("../a")}, {120, header("h")}, {200, file("../b")}},
       "z-1.0/d/h" + notZip},
      {"a broken header on a name leaving the destination", {{50, header("../x")}}, "../x" + notZip},
      {"a broken header on a name already written", {{50, header("f010")}}, "z-1.0/d/f010" + notZip},
      {"a directory with a broken header after a bad checksum",
       {{100, checksum("c")}, {150, dir("z-1.0/e/", true)}},
       "OUT/z-1.0/d/c: writing file: zip: checksum error"},
  };
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unpacktest::ZipWriter z;
    z.add(dir("z-1.0/"));
    z.add(dir("z-1.0/d/"));
    for (int i = 0; i < 300; ++i) {
      for (const auto& [at, e] : c.bad) {
        if (at == i) z.add(e);
      }
      char name[16];
      std::snprintf(name, sizeof name, "f%03d", i);
      z.add(file(name, static_cast<size_t>(i) * 97 % 20000));
    }
    const std::string name = "z" + std::to_string(n++);
    const std::string archive = t.sub(name + ".zip");
    writeFile(archive, z.finish());
    const std::string recipe = recipeFor(name, archive, "[\"true\"]");
    // One writer: the one CPU's; then as many as this process may use.
    auto unpack = [&](const std::string& work, bool oneCpu) {
      std::vector<std::string> args = {testsupport::pkgBinary(), "build", recipe, "-w", work};
      if (oneCpu) args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
      return run(args);
    };
    // "path type mode" of what the unpacking left, and the size of each file.
    auto tree = [&](const std::string& work) {
      RunOptions o = options();
      o.cwd = work + "/sources";
      auto r = runProgram(
          "/bin/sh", {"-c", "find . -mindepth 1 \\( -type f -printf '%P f %m %s\\n' -o -printf '%P %y %m\\n' \\) | LC_ALL=C sort"},
          o);
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    };
    const std::string oneWork = t.sub(name + "-one");
    const RunResult one = unpack(oneWork, true);
    EXPECT_EQ(one.status, 1);
    std::string want = c.message;
    if (size_t at = want.find("OUT"); at != std::string::npos) want.replace(at, 3, oneWork + "/sources/" + name + "-1.0");
    EXPECT_NE(one.err.find("reading file in zip archive: " + want + "\n"), std::string::npos) << one.err;
    for (int round = 0; round < 3; ++round) {
      const std::string work = t.sub(name + "-many" + std::to_string(round));
      const RunResult many = unpack(work, false);
      EXPECT_EQ(many.status, one.status);
      std::string err = withoutStamps(many.err);
      for (size_t at; (at = err.find(work)) != std::string::npos;) err.replace(at, work.size(), oneWork);
      EXPECT_EQ(err, withoutStamps(one.err));
      // Entries after the failure may be written too; all before it are.
      const std::string got = tree(work);
      const std::string had = tree(oneWork);
      for (size_t at = 0; at < had.size();) {
        const size_t nl = had.find('\n', at);
        const std::string line = had.substr(at, nl + 1 - at);
        EXPECT_NE(got.find(line), std::string::npos) << line;
        at = nl + 1;
      }
    }
  }
}

}  // namespace

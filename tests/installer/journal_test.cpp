// The journal through the pkg binary: runs killed at its sync (strace
// injects SIGKILL at the system call) with names that look like journal
// records, journals written by hand that are cut short, damaged, forged or
// large, and records that would be too large once written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/fs.h"
#include "installer/e2e_fixture.h"

namespace pkgtest {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

// A .pkginfo text whose name and paths may hold line feeds.
std::string escapedRecord(const std::string& name, const std::vector<std::string>& files,
                          const std::string& description = "\"\"", const std::string& date = "") {
  auto basic = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ", ") + basic(f);
  return "name = " + basic(name) + "\nversion = \"1\"\ndescription = " + description +
         "\ndependencies = []\nfiles = [" + list + "]\ninstall_date = " + basic(date) + "\n";
}

// One journal record as pkg writes it: the tag, each field followed by a
// NUL, a line feed.
std::string rec(char tag, const std::vector<std::string>& fields) {
  std::string s(1, tag);
  for (const auto& f : fields) s += f + std::string(1, '\0');
  return s + "\n";
}

const std::string kTx = "424242424242";
std::string tmpName(int n) { return ".pkg-" + kTx + std::to_string(n); }

class JournalTest : public PkgE2E {
 protected:
  void SetUp() override {
    PkgE2E::SetUp();
    victim = make("victim", record("victim", "1", {"etc/victim"}), {{"etc/victim", "victim's"}});
    next = make("next", record("next", "1", {"etc/next"}), {{"etc/next", "next"}});
  }

  // A root holding package victim and the link bin -> usr/bin.
  void baseRoot() {
    ASSERT_TRUE(base::removeAll(root).ok());
    expectSuccess(install(victim), installing(victim) + kInstalled);
    ASSERT_TRUE(base::mkdirAll(root + "/usr/bin", 0755).ok());
    ASSERT_EQ(::symlink("usr/bin", (root + "/bin").c_str()), 0);
  }
  void expectBaseIntact() {
    EXPECT_EQ(readFile(dbDir("victim") + "/.pkginfo"), record("victim", "1", {"etc/victim"}));
    EXPECT_EQ(readFile(root + "/etc/victim"), "victim's");
    EXPECT_EQ(readLink(root + "/bin"), "usr/bin");
  }

  // A package made by pkg-mkpkg from a staging folder holding files, each
  // with the bytes "bytes of " and its path; version 1, dated at the epoch.
  std::string mkpkg(const std::string& stem, const std::string& name, const std::vector<std::string>& files) const {
    const std::string staging = work + "/" + stem + ".staging";
    const std::string out = work + "/" + stem + ".out";
    for (const auto& f : files) writeFile(staging + "/" + f, "bytes of " + f);
    testsupport::RunOptions opts;
    opts.setEnv = {{"SOURCE_DATE_EPOCH", "0"}};
    auto r = testsupport::runProgram(testsupport::programUnderTest("pkg-mkpkg", PKG_MKPKG_PATH),
                                     {"-o", out, staging, name, "1"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? "" : r.out.substr(0, r.out.find('\n'));
  }
  std::string journal() const { return dbDir(".journal"); }
  std::string recovering(const std::string& cause) const {
    return "failed to recover an interrupted run: " + cause;
  }
  std::string damaged(size_t at, const std::string& why) const {
    return recovering(journal() + ": damaged at byte " + std::to_string(at) + ": " + why);
  }
  // Neither an install nor a removal runs past the journal, and neither
  // changes anything in the root.
  void expectRefused(const std::string& message) {
    auto before = snapshot(root);
    // Temporary names in the message read ".pkg-N", as expectFailure shows them.
    expectFailure(install(next), installing(next), normalise("failed to install package: " + message));
    EXPECT_EQ(snapshot(root), before);
    expectFailure(pkg({"remove", "victim"}), "Removing package victim...\n",
                  normalise("failed to remove package: " + message));
    EXPECT_EQ(snapshot(root), before);
  }

  std::string victim, next;
};

// File, folder and package names beginning with a line feed and a tag are
// the names' own bytes: killed at the journal's sync or before it, the next
// run finishes or undoes exactly that install.
TEST_F(JournalTest, NamesThatLookLikeRecordsAreRecoveredExactly) {
  if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<std::string> forging = {"\nC", "\nObin", "\nUvictim", "usr/bin/tool"};  // in byte order
  struct Case {
    std::string what, name;
    std::vector<std::string> files;
    bool withMkpkg;
    std::string killAt;  // fdatasync: the journal's commit; fsync: the record's, before it
  } cases[] = {
      {"made by pkg-mkpkg, killed past the commit", "evil", forging, true, "fdatasync"},
      {"made by pkg-mkpkg, killed before the commit", "evil", forging, true, "fsync"},
      {"folder named like the commit mark, killed before the commit", "evil", {"\nC/x", "usr/bin/tool"}, false,
       "fsync"},
      {"package name beginning with a line feed", "\nUvictim", {"usr/bin/tool"}, false, "fdatasync"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    baseRoot();
    auto before = snapshot(root);
    const std::string stem = "evil" + std::to_string(n++);
    std::string p;
    std::string recorded = escapedRecord(c.name, c.files);
    if (c.withMkpkg) {
      p = mkpkg(stem, c.name, c.files);
      ASSERT_FALSE(p.empty());
      recorded = escapedRecord(c.name, c.files, "\"\"", "1970-01-01T00:00:00Z");
    } else {
      std::vector<Entry> entries;
      for (const auto& f : c.files) entries.push_back({f, "bytes of " + f});
      p = make(stem, recorded, entries);
    }
    auto killed = killedAt(c.killAt, {"install", p});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.status << killed.err;
    ASSERT_TRUE(exists(journal()));
    // A package whose record is not its first entry is staged: the kill left that folder.
    for (const auto& t : testsupport::listDir(tmpdir)) ASSERT_TRUE(base::removeAll(tmpdir + "/" + t).ok());

    const bool committed = c.killAt == "fdatasync";
    auto r = install(next);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installing(next) + kInstalled);
    // The name as output shows it: its line feed escaped.
    EXPECT_EQ(r.err, (committed ? "Finished" : "Rolled back") + std::string(" an interrupted installation of ") +
                         base::escapeControls(c.name) + "\n");
    EXPECT_EQ(temporaries(root), std::vector<std::string>{});
    EXPECT_FALSE(exists(journal()));
    expectBaseIntact();
    if (committed) {
      for (const auto& f : c.files) EXPECT_EQ(readFile(root + "/" + f), "bytes of " + f) << f;
      EXPECT_EQ(readFile(dbDir(c.name) + "/.pkginfo"), recorded);
    } else {
      auto after = snapshot(root);
      for (auto k : {"etc/next", "var/lib/pkgdb/next", "var/lib/pkgdb/next/.pkginfo"}) after.erase(k);
      EXPECT_EQ(after, before);
    }
  }
}

// Journals as a run leaves them when it is killed or the power goes: a
// tail cut short before the commit mark is undone; a committed journal is
// finished as it says, whatever its names hold (journals of every earlier
// release have this form).
TEST_F(JournalTest, CutAndCommittedJournalsAreUndoneOrFinished) {
  const std::string b = rec('B', {"install", kTx, "p"}) + rec('T', {"etc"}) + rec('T', {""});
  const std::string renameVictim = rec('R', {"etc", tmpName(1), "victim"});
  struct Case {
    std::string what, text;
    bool committed;
  } cases[] = {
      {"cut inside a rename's name", b + renameVictim.substr(0, renameVictim.size() - 4), false},
      {"cut before a rename's line feed", b + renameVictim.substr(0, renameVictim.size() - 1), false},
      {"the commit mark without its line feed", b + renameVictim + rec('R', {"", tmpName(2), "\nObin"}) + "C", false},
      {"a tail of NUL bytes", b + renameVictim + std::string(4096, '\0'), false},
      {"committed, with names that look like records",
       b + rec('R', {"etc", tmpName(1), "\nUvictim"}) + rec('R', {"", tmpName(2), "\nObin"}) + rec('C', {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    baseRoot();
    auto before = snapshot(root);
    writeFile(root + "/etc/" + tmpName(1), "first");
    writeFile(root + "/" + tmpName(2), "second");
    writeFile(journal(), c.text);

    auto r = install(next);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installing(next) + kInstalled);
    EXPECT_EQ(r.err, (c.committed ? "Finished" : "Rolled back") + std::string(" an interrupted installation of p\n"));
    EXPECT_EQ(temporaries(root), std::vector<std::string>{});
    expectBaseIntact();
    auto after = snapshot(root);
    for (auto k : {"etc/next", "var/lib/pkgdb/next", "var/lib/pkgdb/next/.pkginfo"}) after.erase(k);
    if (c.committed) {
      EXPECT_EQ(after.erase("etc/\nUvictim"), 1u);
      EXPECT_EQ(after.erase("\nObin"), 1u);
      EXPECT_EQ(readFile(root + "/etc/\nUvictim"), "first");
      EXPECT_EQ(readFile(root + "/\nObin"), "second");
    }
    EXPECT_EQ(after, before);
  }
}

// A committed removal is finished by removing again: also when the kill
// came while its database folder went, and said when it cannot be.
TEST_F(JournalTest, CommittedRemovalIsFinished) {
  const std::string text = rec('B', {"remove", kTx, "victim"}) + rec('U', {"victim"}) + rec('C', {});
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string err;
    bool gone;
  } cases[] = {
      {"killed before the first file went", [] {}, "Finished an interrupted removal of victim\n", true},
      {"killed while its folder went",
       [&] {
         ASSERT_EQ(::unlink((root + "/etc/victim").c_str()), 0);
         ASSERT_EQ(::unlink((dbDir("victim") + "/.pkginfo").c_str()), 0);
         writeFile(dbDir("victim") + "/left", "");
       },
       "Finished an interrupted removal of victim\n", true},
      {"a file that cannot go",
       [&] {
         ASSERT_EQ(::unlink((root + "/etc/victim").c_str()), 0);
         writeFile(root + "/etc/victim/inside", "the admin's");
       },
       "Could not finish an interrupted removal of victim: failed to remove files: failed to remove file "
       "etc/victim: remove " +
           root + "/etc/victim: directory not empty\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    baseRoot();
    c.make();
    writeFile(journal(), text);
    auto r = install(next);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installing(next) + kInstalled);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(journal()));
    EXPECT_EQ(exists(dbDir("victim")), !c.gone);
    EXPECT_EQ(readLink(root + "/bin"), "usr/bin");
    EXPECT_EQ(readFile(dbDir("next") + "/.pkginfo"), record("next", "1", {"etc/next"}));
  }
}

// A journal that is not one pkg writes stops install and remove with a
// message naming it; nothing is renamed or deleted, the journal stays.
TEST_F(JournalTest, DamagedJournalStopsInstallAndRemove) {
  const std::string b = rec('B', {"install", kTx, "p"});
  struct Case {
    std::string what, text;
    size_t at;
    std::string why;
  } cases[] = {
      {"unknown record", b + rec('T', {"etc"}) + rec('X', {"etc/victim"}) + rec('C', {}), b.size() + 6,
       "unknown record \"X\""},
      {"a record after the commit mark", b + rec('C', {}) + rec('O', {"etc/victim"}), b.size() + 2,
       "a record after the commit mark"},
      {"an install that unregisters", b + rec('U', {"victim"}) + rec('C', {}), b.size(),
       "a \"U\" record in a transaction of install"},
      {"a rename with a field too many", b + rec('R', {"etc", tmpName(1), "victim", "x"}) + rec('C', {}), b.size(),
       "more fields than a \"R\" record has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    baseRoot();
    writeFile(root + "/etc/" + tmpName(1), "a temporary");
    writeFile(journal(), c.text);
    expectRefused(damaged(c.at, c.why));
    expectBaseIntact();
    EXPECT_EQ(readFile(journal()), c.text);
  }
}

// A forged committed journal cannot rename or remove anything outside the
// root, nor outside the folder it names.
TEST_F(JournalTest, ForgedJournalsAreRefused) {
  const std::string outside = tmp.sub("outside");
  const std::string b = rec('B', {"install", kTx, "p"});
  const std::string climb = "../" + std::string(outside.substr(outside.rfind('/') + 1));
  struct Case {
    std::string what, record, why;
  } cases[] = {
      {"temporary outside the root", rec('R', {"", climb + "/secret", "pulled"}),
       "temporary name \"" + climb + "/secret\" is not one of the transaction's"},
      {"destination outside the root", rec('R', {"", tmpName(1), climb + "/target"}),
       "file name \"" + climb + "/target\" is not one path element"},
      {"destination in another folder", rec('R', {"etc", tmpName(1), "../bin"}),
       "file name \"../bin\" is not one path element"},
      {"temporary of another transaction", rec('R', {"etc", ".pkg-1111111111111", "victim"}),
       "temporary name \".pkg-1111111111111\" is not one of the transaction's"},
      {"rename in a folder above the root", rec('R', {climb, tmpName(1), "target"}),
       "folder \"" + climb + "\" is not a path inside the root"},
      {"removal above the root", rec('O', {climb + "/target"}),
       "path \"" + climb + "/target\" is not a path inside the root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    baseRoot();
    ASSERT_TRUE(base::removeAll(outside).ok());
    writeFile(outside + "/secret", "outside's secret");
    writeFile(outside + "/target", "outside's own");
    writeFile(outside + "/" + tmpName(1), "forged");
    writeFile(root + "/" + tmpName(1), "forged");
    writeFile(root + "/etc/" + tmpName(1), "forged");
    writeFile(root + "/etc/.pkg-1111111111111", "forged");
    writeFile(journal(), b + c.record + rec('C', {}));
    expectRefused(damaged(b.size(), c.why));
    EXPECT_EQ(readFile(outside + "/secret"), "outside's secret");
    EXPECT_EQ(readFile(outside + "/target"), "outside's own");
    EXPECT_EQ(readFile(outside + "/" + tmpName(1)), "forged");
    EXPECT_FALSE(exists(root + "/pulled"));
    expectBaseIntact();
  }
}

// A journal is larger than the records it stands between: an upgrade
// whose old and new records are each well within a record's cap writes a
// journal beyond it (each new file renamed, each old one removed), and the
// next run finishes it. Long paths keep the file count small; the new
// files' temporaries and the old files are hard links of one file each.
TEST_F(JournalTest, JournalLargerThanARecordIsFinished) {
  baseRoot();
  const int kFiles = 20000;
  std::string dirRel = "usr/lib/many";
  for (int k = 0; k < 6; ++k) dirRel += "/" + std::string(240, static_cast<char>('a' + k));
  const std::string dir = root + "/" + dirRel;
  const std::string stem(230, 'n');
  auto newName = [&](int i) { return "new-" + stem + std::to_string(i); };
  auto oldName = [&](int i) { return "old-" + stem + std::to_string(i); };
  ASSERT_TRUE(base::mkdirAll(dir, 0755).ok());
  writeFile(dir + "/new-first", "new bytes");
  writeFile(dir + "/old-first", "old bytes");

  std::vector<std::string> newFiles, oldFiles;
  std::string journalText = rec('B', {"install", kTx, "many"}) + rec('T', {dirRel});
  std::string removals;
  for (int i = 0; i < kFiles; ++i) {
    newFiles.push_back(dirRel + "/" + newName(i));
    oldFiles.push_back(dirRel + "/" + oldName(i));
    ASSERT_EQ(::link((dir + "/new-first").c_str(), (dir + "/" + tmpName(i)).c_str()), 0);
    ASSERT_EQ(::link((dir + "/old-first").c_str(), (dir + "/" + oldName(i)).c_str()), 0);
    journalText += rec('R', {dirRel, tmpName(i), newName(i)});
    removals += rec('O', {oldFiles.back()});
  }
  ASSERT_TRUE(base::removeAll(dir + "/new-first").ok());
  ASSERT_TRUE(base::removeAll(dir + "/old-first").ok());
  const std::string oldRecord = record("many", "1", oldFiles);
  const std::string newRecord = record("many", "2", newFiles);
  writeFile(dbDir("many") + "/.pkginfo", oldRecord);
  writeFile(dbDir("many") + "/" + tmpName(kFiles), newRecord);
  journalText += rec('T', {"var/lib/pkgdb/many"}) + rec('R', {"var/lib/pkgdb/many", tmpName(kFiles), ".pkginfo"}) +
                 removals + rec('C', {});
  constexpr size_t kRecordCap = size_t{64} << 20;
  ASSERT_LT(oldRecord.size(), kRecordCap);
  ASSERT_LT(newRecord.size(), kRecordCap);
  ASSERT_GT(journalText.size(), kRecordCap);
  writeFile(journal(), journalText);

  auto r = install(next);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Finished an interrupted installation of many\n");
  auto names = testsupport::listDir(dir);
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) expected.push_back(newName(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(names == expected) << names.size() << " names, the first " << (names.empty() ? "" : names[0]);
  EXPECT_EQ(readFile(dir + "/" + newName(kFiles - 1)), "new bytes");
  EXPECT_EQ(readFile(dbDir("many") + "/.pkginfo"), newRecord);
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
  expectBaseIntact();
}

// A journal that cannot be read is never dropped: it stays, and install
// and remove say why they stop.
TEST_F(JournalTest, UnreadableJournalIsNamed) {
  const std::string outside = tmp.sub("outside-journal");
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string cause;
  } cases[] = {
      {"larger than a journal may be",
       [&] {
         writeFile(journal(), rec('B', {"install", kTx, "p"}) + rec('C', {}));
         ASSERT_EQ(::truncate(journal().c_str(), (off_t{640} << 20) + 1), 0);  // sparse
       },
       "read " + journal() + ": larger than the 640 MiB a journal may have"},
      {"a link",
       [&] {
         writeFile(outside, rec('B', {"install", kTx, "p"}) + rec('O', {"etc/victim"}) + rec('C', {}));
         ASSERT_EQ(::symlink(outside.c_str(), journal().c_str()), 0);
       },
       "open " + journal() + ": is a symbolic link, not a regular file"},
      {"a folder", [&] { ASSERT_TRUE(base::mkdirAll(journal(), 0755).ok()); },
       "read " + journal() + ": is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(journal().c_str(), 0644), 0); },
       "read " + journal() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    baseRoot();
    c.make();
    struct stat before;
    ASSERT_EQ(::lstat(journal().c_str(), &before), 0);
    expectRefused(recovering(c.cause));
    struct stat after;
    ASSERT_EQ(::lstat(journal().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    expectBaseIntact();
  }
}

// A record is checked as it will be written: line feeds written as "\n"
// make a 40 MiB description 80 MiB, refused before anything changes.
TEST_F(JournalTest, RecordTooLargeOnceWrittenIsRefusedFirst) {
  std::string v1 = make("big1", record("big", "1", {"usr/bin/big"}), {{"usr/bin/big", "one"}});
  expectSuccess(install(v1), installing(v1) + kInstalled);
  auto before = snapshot(root);
  std::string description = "\"\"\"\n" + std::string(size_t{40} << 20, '\n') + "\"\"\"";
  std::string v2 = make("big2", escapedRecord("big", {"usr/bin/big", "usr/bin/more"}, description),
                        {{"usr/bin/big", "two"}, {"usr/bin/more", "more"}});
  expectFailure(install(v2), installing(v2),
                "failed to install package: failed to register package: write " + dbDir("big") +
                    "/.pkginfo: larger than the 64 MiB a record may have");
  EXPECT_EQ(snapshot(root), before);
  auto info = pkg({"info", "big"});
  EXPECT_EQ(info.status, 0) << info.err;
}

}  // namespace
}  // namespace pkgtest

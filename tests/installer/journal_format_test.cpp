// The journal's text: the reader on texts written by hand (what each
// record says, where a text cut short ends, every way a text is refused),
// and the writer's texts read back.
#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pkg/installer/detail/journal.h"
#include "support/files.h"

namespace {

using pkg::installer::detail::Journal;
using pkg::installer::detail::JournalRecord;
using pkg::installer::detail::parseJournal;

// Twelve digits because the parser refuses an id of any other length or with a non-digit. The
// temporary names built by tmp() carry the same id, and a rename is accepted when its temporary
// belongs to the transaction named in the first record.
const std::string kTx = "123456789012";

// One record: the tag, then each field followed by a NUL, then a line feed.
std::string rec(char tag, std::vector<std::string> fields) {
  // Parentheses matter: this is one copy of tag, where braces would make a two-character string.
  std::string s(1, tag);
  // The NUL is appended as a counted string, since a "\0" literal would be taken as a C string and
  // add nothing. An empty field still leaves its NUL, so rec('T', {""}) gives T, NUL, line feed,
  // which differs from a record without fields.
  for (const auto& f : fields) s += f + std::string(1, '\0');
  return s + "\n";
}
// With the defaults this is 25 bytes: the tag, "install" and its NUL (8), the id and its NUL (13),
// "p" and its NUL (2), and the line feed. The tests on damaged texts take their offsets from this
// size.
std::string begin(const std::string& op = "install", const std::string& name = "p") {
  return rec('B', {op, kTx, name});
}
// The number follows the id directly, so tmp(3) is ".pkg-1234567890123". It may have several
// digits: the writer test goes up to tmp(4999).
std::string tmp(int n) { return ".pkg-" + kTx + std::to_string(n); }
// The mark has no fields, so it is the two bytes "C" and line feed.
const std::string kCommit = rec('C', {});

// A parsed journal flattened into strings of its own, so that it can be compared with plain
// literals and kept after the text it was read from is gone.
struct Read {
  bool begun = false;
  bool committed = false;
  std::string op, name;
  std::vector<std::string> made, temps;
  std::vector<std::string> placed;  // folder and name, joined by "|"
  std::vector<std::string> after;   // tag, then the fields, joined by "|"
  // Empty when the text was accepted, so the tests check it before they trust the other members.
  std::string error;
};

// Folders made, temporaries and placements come back in the parse result, while renames, removals
// and unregistrations arrive one by one through the callback. This joins both halves into one
// Read. Joining with "|" is unambiguous as long as the test's own names hold no "|".
Read read(const std::string& text) {
  Read r;
  std::vector<std::string> after;
  // The callback fills a local list that is copied to the result on success alone, so a refused
  // text yields an error and no records, even if some were delivered before the damage was met.
  auto p = parseJournal(text, [&](const JournalRecord& rr) {
    std::string s(1, rr.tag);
    // A rename carries folder, temporary name and final name; the other records that reach the
    // callback in these tests, O and U, carry one field. A new tag with another count has to be
    // added here, or its fields are dropped or read past what it has.
    int n = rr.tag == 'R' ? 3 : 1;
    for (int k = 0; k < n; ++k) s += "|" + std::string(rr.field[k]);
    after.push_back(s);
  });
  if (!p) {
    r.error = p.error().message();
    return r;
  }
  r.begun = p->begun;
  r.committed = p->committed;
  r.op = p->op;
  r.name = p->name;
  for (auto m : p->made) r.made.emplace_back(m);
  for (auto t : p->temps) r.temps.emplace_back(t);
  for (auto [dir, name] : p->placed) r.placed.push_back(std::string(dir) + "|" + std::string(name));
  r.after = after;
  return r;
}

// The journal an earlier release (whose reader ended a record at any field
// beginning with a line feed) left when killed at its commit, installing a
// package of files "\nC", "\nObin", "\nUvictim" and "usr/bin/tool": byte
// for byte as it wrote it.
const char kEarlierJournal[] =
    "Binstall\0" "305567908267\0" "evil\0\n"
    "T\0\n"
    "Dusr\0\n"
    "Dusr/bin\0\n"
    "Tusr/bin\0\n"
    "Dvar/lib/pkgdb/evil\0\n"
    "Tvar/lib/pkgdb/evil\0\n"
    "R\0" ".pkg-3055679082670\0" "\nC\0\n"
    "R\0" ".pkg-3055679082671\0" "\nObin\0\n"
    "R\0" ".pkg-3055679082672\0" "\nUvictim\0\n"
    "Rusr/bin\0" ".pkg-3055679082673\0" "tool\0\n"
    "Rvar/lib/pkgdb/evil\0" ".pkg-3055679082674\0" ".pkginfo\0\n"
    "C\n";

// Two kinds of ending are kept apart from damage: a record cut short is left out, and a tail made
// up wholly of NUL bytes ends the text. In "rename a field short" the name field starts at the
// line feed and takes in "\nC\n", the commit mark included; no NUL closes it, so the record is
// dropped and nothing counts as committed. Texts with embedded NULs need an explicit length, which
// is why the earlier journal is built with sizeof minus one: that drops just the literal's
// terminating NUL.
TEST(JournalParserTest, RecordsAreReadByTheirFieldCount) {
  struct Case {
    std::string what, text;
    bool begun, committed;
    std::string name;
    std::vector<std::string> made, temps, after;
  } cases[] = {
      {"empty: killed before the first record", "", false, false, "", {}, {}, {}},
      {"first record cut short", begin().substr(0, 14), false, false, "", {}, {}, {}},
      {"first record without its line feed", begin().substr(0, begin().size() - 1), false, false, "", {}, {}, {}},
      {"begun only", begin(), true, false, "p", {}, {}, {}},
      {"a whole install",
       begin() + rec('D', {"usr"}) + rec('T', {"usr"}) + rec('T', {""}) + rec('R', {"usr", tmp(0), "a"}) +
           rec('R', {"", tmp(1), "top"}) + rec('O', {"usr/old"}) + kCommit,
       true, true, "p", {"usr"}, {"usr", ""}, {"R|usr|" + tmp(0) + "|a", "R||" + tmp(1) + "|top", "O|usr/old"}},
      {"as an earlier release wrote it", std::string(kEarlierJournal, sizeof kEarlierJournal - 1), true, true, "evil",
       {"usr", "usr/bin", "var/lib/pkgdb/evil"}, {"", "usr/bin", "var/lib/pkgdb/evil"},
       {"R||.pkg-3055679082670|\nC", "R||.pkg-3055679082671|\nObin", "R||.pkg-3055679082672|\nUvictim",
        "R|usr/bin|.pkg-3055679082673|tool", "R|var/lib/pkgdb/evil|.pkg-3055679082674|.pkginfo"}},
      {"a whole removal", begin("remove", "gone") + rec('U', {"gone"}) + kCommit,
       true, true, "gone", {}, {}, {"U|gone"}},
      // Line feeds at the start of a field are the field's own bytes.
      {"file names that look like records",
       begin() + rec('R', {"", tmp(0), "\nUvictim"}) + rec('R', {"", tmp(1), "\nObin"}) +
           rec('R', {"", tmp(2), "\nC"}) + kCommit,
       true, true, "p", {}, {}, {"R||" + tmp(0) + "|\nUvictim", "R||" + tmp(1) + "|\nObin", "R||" + tmp(2) + "|\nC"}},
      {"a folder that looks like the commit mark", begin() + rec('D', {"\nC"}) + rec('T', {"\nC"}), true, false, "p",
       {"\nC"}, {"\nC"}, {}},
      {"a package name beginning with a line feed", begin("install", "\nname") + kCommit, true, true, "\nname", {}, {},
       {}},
      {"a removal of a name beginning with a line feed", begin("remove", "\nUx") + rec('U', {"\nUx"}) + kCommit, true,
       true, "\nUx", {}, {}, {"U|\nUx"}},
      // Cut short: the last record is left out and nothing is committed.
      {"commit mark without its line feed", begin() + rec('R', {"d", tmp(3), "n"}) + "C", true, false, "p", {}, {},
       {"R|d|" + tmp(3) + "|n"}},
      {"rename cut inside a field", begin() + rec('T', {"d"}) + "Rd\0" + tmp(3).substr(0, 9), true, false, "p", {},
       {"d"}, {}},
      {"rename cut before its line feed", begin() + std::string("Rd\0", 3) + tmp(3) + std::string(1, '\0') + "n" +
                                               std::string(1, '\0'),
       true, false, "p", {}, {}, {}},
      // A rename with a field too few reads the next record as its name:
      // cut short, so undone, never done.
      {"rename a field short", begin() + std::string("Rd\0", 3) + tmp(3) + std::string(1, '\0') + "\n" + kCommit, true,
       false, "p", {}, {}, {}},
      // What a power loss may leave of records written but not synced.
      {"a tail of NUL bytes", begin() + rec('T', {"d"}) + std::string(4096, '\0'), true, false, "p", {}, {"d"}, {}},
      {"cut inside a temporary name, then NUL bytes",
       begin() + rec('T', {"d"}) + std::string("Rd\0", 3) + tmp(3).substr(0, 9) + std::string(4096, '\0'), true,
       false, "p", {}, {"d"}, {}},
      {"NUL bytes in place of the first record", std::string(512, '\0'), false, false, "", {}, {}, {}},
      {"NUL bytes after the commit mark", begin() + rec('O', {"usr/old"}) + kCommit + std::string(8, '\0'), true, true,
       "p", {}, {}, {"O|usr/old"}},
  };
  // The placed list is not compared here; placements have their own test below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = read(c.text);
    // An ASSERT leaves the whole test function, so the cases after a refused one are not run. The
    // trace names the case that stopped it.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.begun, c.begun);
    EXPECT_EQ(r.committed, c.committed);
    EXPECT_EQ(r.name, c.name);
    // The table has no column for the operation, so it is derived from the package name: "gone"
    // and "\nUx" mark the removals, and any other begun case must be an install. A new removal
    // case has to use one of those names or extend this condition. Without a complete first record
    // the operation stays empty.
    EXPECT_EQ(r.op, c.begun ? (c.name == "gone" || c.name == "\nUx" ? "remove" : "install") : "");
    EXPECT_EQ(r.made, c.made);
    EXPECT_EQ(r.temps, c.temps);
    EXPECT_EQ(r.after, c.after);
  }
}

// Files put at their own names are undone without a commit and are no
// step of one: they come back apart from the records done after it.
TEST(JournalParserTest, PlacementsAreReadWithTheFoldersMade) {
  // The third case ends inside the name "b", before its NUL. The fourth has both fields whole: the
  // F record for "usr" and "a" is 8 bytes, and keeping 7 drops just the line feed. Both are left
  // out, so a record counts once its line feed is there.
  struct Case {
    std::string what, text;
    bool committed;
    std::vector<std::string> placed, after;
  } cases[] = {
      {"placed in a folder made", begin() + rec('D', {"usr"}) + rec('F', {"usr", "a"}) + rec('F', {"usr", "\nC"}),
       false, {"usr|a", "usr|\nC"}, {}},
      {"beside renames, committed",
       begin() + rec('D', {"usr"}) + rec('F', {"usr", "a"}) + rec('R', {"", tmp(1), "top"}) + kCommit, true,
       {"usr|a"}, {"R||" + tmp(1) + "|top"}},
      {"cut inside its name", begin() + rec('F', {"usr", "a"}) + "Fusr" + std::string(1, '\0') + "b", false,
       {"usr|a"}, {}},
      {"cut before its line feed", begin() + rec('F', {"usr", "a"}).substr(0, 7), false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = read(c.text);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.begun);
    EXPECT_EQ(r.committed, c.committed);
    EXPECT_EQ(r.placed, c.placed);
    EXPECT_EQ(r.after, c.after);
  }
}

// The offset in a message is where the offending record starts, not the bad field: 25 after an
// install's first record, 24 after a removal's, and 27 for a record that follows the two-byte
// commit mark. An empty path is refused in D and O records, since the root is neither made nor
// removed, though the tests above accept it as the folder of a T or R record. NUL bytes count as
// damage here because a commit mark follows them, unlike a tail of nothing but NULs.
TEST(JournalParserTest, AnythingElseIsRefusedSayingWhere) {
  const std::string b = begin();
  const std::string at = "damaged at byte " + std::to_string(b.size()) + ": ";
  const std::string r = begin("remove", "p");
  const std::string atR = "damaged at byte " + std::to_string(r.size()) + ": ";
  struct Case {
    std::string what, text, error;
  } cases[] = {
      {"unknown tag", b + rec('X', {"a"}), at + "unknown record \"X\""},
      {"NUL bytes before a record", b + std::string(8, '\0') + kCommit, at + "unknown record \"\\x00\""},
      {"first record not the beginning", rec('D', {"usr"}) + b,
       "damaged at byte 0: the first record does not begin the transaction"},
      {"unknown transaction", rec('B', {"upgrade", kTx, "p"}), "damaged at byte 0: unknown transaction \"upgrade\""},
      {"short id", rec('B', {"install", "12345", "p"}), "damaged at byte 0: transaction id \"12345\" is not 12 digits"},
      {"id not digits", rec('B', {"install", "12345678901x", "p"}),
       "damaged at byte 0: transaction id \"12345678901x\" is not 12 digits"},
      {"removal of no package", rec('B', {"remove", kTx, ".."}), "damaged at byte 0: invalid package name \"..\""},
      {"a second transaction", b + b, at + "a second transaction"},
      {"a record after the commit mark", b + kCommit + rec('O', {"etc/passwd"}),
       "damaged at byte " + std::to_string(b.size() + 2) + ": a record after the commit mark"},
      {"a field too many", b + rec('R', {"d", tmp(1), "n", "extra"}), at + "more fields than a \"R\" record has"},
      {"a field too many on the mark", b + std::string("C\0\n", 3), at + "more fields than a \"C\" record has"},
      {"unregister in an install", b + rec('U', {"victim"}) + kCommit,
       at + "a \"U\" record in a transaction of install"},
      {"rename in a removal", r + rec('R', {"", tmp(1), "x"}), atR + "a \"R\" record in a transaction of remove"},
      {"placement in a removal", r + rec('F', {"usr", "x"}), atR + "a \"F\" record in a transaction of remove"},
      {"placement a field too many", b + rec('F', {"usr", "x", "y"}), at + "more fields than a \"F\" record has"},
      {"placement outside the root", b + rec('F', {"../etc", "passwd"}),
       at + "folder \"../etc\" is not a path inside the root"},
      {"placement of a path", b + rec('F', {"usr", "../../etc/passwd"}),
       at + "file name \"../../etc/passwd\" is not one path element"},
      {"placement of the folder itself", b + rec('F', {"usr", "."}), at + "file name \".\" is not one path element"},
      {"unregister of another package", r + rec('U', {"victim"}), atR + "removes \"victim\" in a transaction of \"p\""},
      // A rename names a temporary of this transaction and one element.
      {"temporary of another transaction", b + rec('R', {"", ".pkg-9999999999991", "x"}),
       at + "temporary name \".pkg-9999999999991\" is not one of the transaction's"},
      {"temporary that climbs", b + rec('R', {"", "../outside/secret", "x"}),
       at + "temporary name \"../outside/secret\" is not one of the transaction's"},
      {"temporary in another folder", b + rec('R', {"", tmp(1) + "/x", "x"}),
       at + "temporary name \"" + tmp(1) + "/x\" is not one of the transaction's"},
      {"temporary without its number", b + rec('R', {"", ".pkg-" + kTx, "x"}),
       at + "temporary name \".pkg-" + kTx + "\" is not one of the transaction's"},
      {"name that climbs", b + rec('R', {"", tmp(1), "../outside/target"}),
       at + "file name \"../outside/target\" is not one path element"},
      {"name with a folder", b + rec('R', {"", tmp(1), "a/b"}), at + "file name \"a/b\" is not one path element"},
      {"name that is the folder", b + rec('R', {"usr", tmp(1), "."}), at + "file name \".\" is not one path element"},
      {"name that is the parent", b + rec('R', {"usr", tmp(1), ".."}), at + "file name \"..\" is not one path element"},
      {"empty name", b + rec('R', {"usr", tmp(1), ""}), at + "file name \"\" is not one path element"},
      // Every path names a place inside the root in the installer's own spelling.
      {"folder made outside the root", b + rec('D', {"../etc"}), at + "path \"../etc\" is not a path inside the root"},
      {"folder made at an absolute path", b + rec('D', {"/etc"}), at + "path \"/etc\" is not a path inside the root"},
      {"the root as a folder made", b + rec('D', {""}), at + "path \"\" is not a path inside the root"},
      {"temporaries in an uncleaned folder", b + rec('T', {"usr/../../x"}),
       at + "folder \"usr/../../x\" is not a path inside the root"},
      {"temporaries in the dot folder", b + rec('T', {"."}), at + "folder \".\" is not a path inside the root"},
      {"rename in a folder outside", b + rec('R', {"..", tmp(1), "x"}),
       at + "folder \"..\" is not a path inside the root"},
      {"rename in a folder spelled twice", b + rec('R', {"usr//bin", tmp(1), "x"}),
       at + "folder \"usr//bin\" is not a path inside the root"},
      {"removal outside the root", b + rec('O', {"../../etc/passwd"}),
       at + "path \"../../etc/passwd\" is not a path inside the root"},
      {"removal of the root", b + rec('O', {""}), at + "path \"\" is not a path inside the root"},
      {"removal with a trailing slash", b + rec('O', {"etc/"}), at + "path \"etc/\" is not a path inside the root"},
      // A field that is whole is checked even when the record is cut after it.
      {"bad temporary in a record cut short", b + std::string("R\0", 2) + "../x" + std::string(1, '\0') + "na",
       at + "temporary name \"../x\" is not one of the transaction's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole message is compared. A text wrongly accepted gives an empty error, so it fails
    // here too.
    EXPECT_EQ(read(c.text).error, c.error);
  }
}

// A journal as the writer leaves it in a database folder.
class JournalWriterTest : public ::testing::Test {
 protected:
  // Journal::begin takes both a descriptor of the folder and its path. O_DIRECTORY makes the open
  // fail on anything but a folder, and a fatal failure in SetUp keeps the test body from running
  // with a bad descriptor.
  void SetUp() override {
    db = base::Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(db.valid());
  }
  // Reads the file afresh on each call, so it shows what has been written so far and not what the
  // Journal still holds in memory. Call it before finish(), which removes the file.
  std::string text() const { return testsupport::readFile(dir.sub(".journal")); }

  // Members are destroyed in reverse order, so db goes before dir. A Journal local to a test body
  // is gone before either, so the descriptor it was given outlives it.
  testsupport::TempDir dir;
  base::Fd db;
};

TEST_F(JournalWriterTest, WhatIsWrittenReadsBack) {
  // Names with line feeds and tags are the names' own bytes.
  auto j = Journal::begin(db.get(), dir.path(), "install", kTx, "\nCname");
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_TRUE(j->made("\nC").ok());
  ASSERT_TRUE(j->temps("\nC").ok());
  ASSERT_TRUE(j->temps("").ok());
  // Enough renames to be written in several batches.
  std::vector<std::string> after;
  // The names vary by parity and the folders by threes: i = 0 gives folder "" and name
  // "\nObin\n0", i = 1 gives folder "\nC" and name "\nUvictim1". Both root and subfolder renames
  // are thus mixed with names that resemble removal, unregister and commit records.
  for (int i = 0; i < 5000; ++i) {
    const std::string name = (i % 2 ? "\nUvictim" : "\nObin\n") + std::to_string(i);
    ASSERT_TRUE(j->queueRename(i % 3 ? "\nC" : "", tmp(i), name).ok());
    after.push_back(std::string("R|") + (i % 3 ? "\nC" : "") + "|" + tmp(i) + "|" + name);
  }
  ASSERT_TRUE(j->queueRemove("usr/\nC\n").ok());
  after.push_back("O|usr/\nC\n");

  // Before the commit mark it reads as begun, not committed.
  Read uncommitted = read(text());
  // How many renames are in the file at this point depends on the batching, so they are not
  // compared. What must hold is that the text so far is no damage and carries no commit mark.
  ASSERT_EQ(uncommitted.error, "");
  EXPECT_TRUE(uncommitted.begun);
  EXPECT_FALSE(uncommitted.committed);

  // The full comparison below shows that commit() also writes what was still queued, in the order
  // it was queued and ahead of the mark.
  ASSERT_TRUE(j->commit().ok());
  Read r = read(text());
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.op, "install");
  EXPECT_EQ(r.name, "\nCname");
  EXPECT_EQ(r.made, std::vector<std::string>{"\nC"});
  EXPECT_EQ(r.temps, (std::vector<std::string>{"\nC", ""}));
  EXPECT_EQ(r.after, after);
  j->finish();
  EXPECT_FALSE(testsupport::exists(dir.sub(".journal")));
}

// Placements are held back until written, and never behind a record
// added after them.
TEST_F(JournalWriterTest, PlacementsAreWrittenBeforeWhatFollows) {
  auto j = Journal::begin(db.get(), dir.path(), "install", kTx, "p");
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_TRUE(j->made("usr").ok());
  ASSERT_TRUE(j->placed("usr", "a").ok());
  ASSERT_TRUE(j->placed("usr", "b").ok());
  // The folder was recorded but both placements are still held in memory, so none shows in the
  // file until writePlaced().
  EXPECT_EQ(read(text()).placed, std::vector<std::string>{});
  ASSERT_TRUE(j->writePlaced().ok());
  EXPECT_EQ(read(text()).placed, (std::vector<std::string>{"usr|a", "usr|b"}));
  // "c" is left held on purpose: the made() that follows has to write it out first, and commit()
  // has to do the same for "e".
  ASSERT_TRUE(j->placed("usr", "c").ok());
  ASSERT_TRUE(j->made("usr/d").ok());
  ASSERT_TRUE(j->placed("usr/d", "e").ok());
  ASSERT_TRUE(j->commit().ok());
  // The raw bytes are compared because read() sorts folders and placements into separate lists and
  // would hide their order relative to each other. "c" must stand before the folder "usr/d", and
  // "e" between that folder and the mark.
  EXPECT_EQ(text(), begin() + rec('D', {"usr"}) + rec('F', {"usr", "a"}) + rec('F', {"usr", "b"}) +
                        rec('F', {"usr", "c"}) + rec('D', {"usr/d"}) + rec('F', {"usr/d", "e"}) + kCommit);
  j->finish();
}

TEST_F(JournalWriterTest, AFailedRecordKeepsTheCommitMarkOut) {
  // A NUL byte would shift every field after it: the record is refused,
  // and so is the commit, even when the caller went on after the refusal.
  auto j = Journal::begin(db.get(), dir.path(), "install", kTx, "p");
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_TRUE(j->queueRename("usr", tmp(0), "a").ok());
  // The length of 3 keeps the NUL and the "c"; without it the string would be just "b". Written as
  // a name, it would be read as "b" with a further field where the line feed belongs.
  const std::string nul("b\0c", 3);
  auto refused = j->queueRename("usr", tmp(1), nul);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "write " + dir.sub(".journal") + ": a name holds a NUL byte");
  (void)j->queueRemove("usr/old");
  // The first failure sticks: the removal queued in between does not clear it, and commit()
  // returns the same message instead of writing the mark.
  auto commit = j->commit();
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message(), refused.error().message());
  // The journal left behind must still be readable, so that the begun transaction can be undone.
  // Whether the accepted rename "a" reached the file is left open.
  Read r = read(text());
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(r.committed);
  // The search covers all three bytes, NUL included, so it shows that the refused name did not
  // reach the file.
  EXPECT_EQ(text().find(nul), std::string::npos);
}

}  // namespace

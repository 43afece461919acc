// Files written on several threads give exactly what one thread gives: the
// same failure (the first in archive order), the same tree, the same log.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "unpack/fixture.h"

namespace unpacktest {
namespace {

// Unpacks one archive with one writer and again with several, and compares what can be seen from
// outside. run() unpacks into a fresh destination, captures stderr and reduces the result to an
// Outcome, whose message has the destination path replaced so that runs into different directories
// compare equal. same() takes the one-writer Outcome as the reference, pins its message to the
// expected text and holds the runs with 2 and 8 writers against it. The ordering tests feed tables
// of tar or zip entries to same(), the tests of times and modes inspect the unpacked files
// themselves, and the cut-data test does both.
struct Outcome {
  std::string message;  // the destination written as OUT
  std::string log;      // log lines without their time stamp
  std::string tree;
};

// The search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty: find would then match at each position and the loop
// would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Lines of want that have is lacks.
std::string missingLines(const std::string& want, const std::string& have) {
  std::string out;
  // Each line is taken with its newline, so a match in have must reach the end of a line: a mode
  // or digest that merely starts the same does not count. want has to end in a newline for the
  // step to nl + 1 to move forward.
  for (size_t at = 0; at < want.size();) {
    size_t nl = want.find('\n', at);
    const std::string line = want.substr(at, nl - at + 1);
    if (have.find(line) == std::string::npos) out += line;
    at = nl + 1;
  }
  return out;
}

class PoolTest : public UnpackTest {
 protected:
  Outcome run(const std::string& archive, size_t writers) {
    // The counter gives each run its own directory, such as w8-3. A second unpack into the same
    // one would stop at "file already exists".
    const std::string dest = path("w" + std::to_string(writers) + "-" + std::to_string(runs_++));
    pkg::unpack::UnpackOptions o;
    o.writers = writers;
    base::Status st;
    std::string err = captureStderr([&] { st = pkg::unpack::unpackArchive(archive, dest, o); });
    std::string log;
    for (size_t at = 0; at < err.size();) {
      size_t nl = err.find('\n', at);
      // A last line without a newline runs to the end of the text; at then becomes err.size() + 1
      // and ends the loop.
      if (nl == std::string::npos) nl = err.size();
      // The first 19 characters are the time stamp, which differs between runs. The min keeps
      // substr in range for shorter lines: one of 10 characters starts at its own end with length
      // 0 and leaves a bare newline.
      log += err.substr(at + std::min<size_t>(19, nl - at), nl - at - std::min<size_t>(19, nl - at)) + "\n";
      at = nl + 1;
    }
    return {replaceAll(messageOf(st), dest, "OUT"), log, testsupport::exists(dest) ? describeTree(dest) : ""};
  }

  // Unpacks with one writer and with several; both must match, and match
  // the message expected.
  void same(const std::string& what, const std::string& archive, const std::string& message) {
    SCOPED_TRACE(what);
    const Outcome one = run(archive, 1);
    // The reference is checked too, since otherwise one thread and several could agree on the same
    // wrong message.
    EXPECT_EQ(one.message, message);
    for (size_t writers : {2, 8}) {
      // The order in which threads get to run changes from one run to the next, so each writer
      // count gets three tries at showing a race.
      for (int round = 0; round < 3; ++round) {
        const Outcome many = run(archive, writers);
        EXPECT_EQ(many.message, one.message) << writers;
        EXPECT_EQ(many.log, one.log) << writers;
        if (one.message == "ok") {
          EXPECT_EQ(many.tree, one.tree) << writers;
        } else {
          // Entries after the failure may be written too; all before it are.
          EXPECT_EQ(missingLines(one.tree, many.tree), "") << writers;
        }
      }
    }
  }

 private:
  int runs_ = 0;
};

// 300 bytes is more than the 255 that common file systems allow for one path component, so the
// open fails while the directory above it can still be made.
const std::string kTooLong(300, 'n');
// Over the size that is read whole before it is handed to a writer.
const std::string kBig = [] {
  std::string s;
  // Running numbers make distant parts of the data differ, so a chunk lost or written at the wrong
  // place changes the content. The loop stops at the first number that brings the size to at least
  // 5 MiB + 123 bytes, 5243003.
  for (int i = 0; s.size() < (5u << 20) + 123; ++i) s += std::to_string(i) + "\n";
  return s;
}();

TEST_F(PoolTest, TarOrderingAndFailuresMatchOneThread) {
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> build;
    std::string message;
  };
  const Case cases[] = {
      {"all fine, many files in a few directories, each its own bytes",
       [](TarWriter& t) {
         // Several batches' worth, so the writers' buffers are used again.
         for (int i = 0; i < 600; ++i) {
           // The sizes spread from 0 to about 27000 bytes: i = 100 asks for 9700, i = 300 for
           // 29100 % 27000 = 2100. The text repeats the file's own number, so bytes from another
           // file's buffer would show in the tree.
           std::string data;
           while (data.size() < static_cast<size_t>(i * 97 % 27000)) data += std::to_string(i) + ",";
           t.file("d" + std::to_string(i % 7) + "/f" + std::to_string(i), data);
         }
         t.file("big", kBig);  // passed to its writer in chunks
         t.file("after-big", "small");
       },
       "ok"},
      {"a large file failing in its writer, more after it",
       [](TarWriter& t) {
         // The long-name record names the entry that follows, so the "big/x" in its header is not
         // used and the path becomes big/nnn...
         t.gnuLong('L', "big/" + kTooLong);
         t.file("big/x", kBig);
         t.file("later", "x");
         t.file("big2", kBig);
       },
       "reading file in tar archive: OUT/big/" + kTooLong + ": creating new file: open OUT/big/" + kTooLong +
           ": file name too long"},
      {"a file then a directory of the same name",
       [](TarWriter& t) {
         t.file("a", "file");
         // The directory entry has to see the file before it on disk, even if another thread was
         // given that file to write. Otherwise mkdir could succeed and the failure would move to
         // the file.
         t.dir("a/");
         t.file("b", "never");
       },
       "reading file in tar archive: OUT/a: making directory: mkdir OUT/a: not a directory"},
      {"a file then a file below it",
       [](TarWriter& t) {
         t.file("a", "file");
         t.file("a/b", "no");
       },
       "reading file in tar archive: file already exists: OUT/a/b"},
      {"the same file twice",
       [](TarWriter& t) {
         t.file("x/a", "1");
         t.file("x/a", "2");
       },
       "reading file in tar archive: file already exists: OUT/x/a"},
      {"a hard link right after its target",
       [](TarWriter& t) {
         t.file("t", "target");
         // link(2) needs its target to exist, so the hard link has to wait until the writer has
         // created t.
         t.hardlink("h", "t");
         t.file("u", "after");
       },
       "ok"},
      {"a symbolic link then an entry through it",
       [](TarWriter& t) {
         t.dir("real/");
         t.file("real/in", "1");
         t.symlink("l", "real");
         // The expected message says just that the unpack goes on; what became of l/x shows in the
         // log and the tree, which same() compares.
         t.file("l/x", "through");
         t.file("after", "2");
       },
       "ok"},
      {"a failure in the middle, another after it",
       [](TarWriter& t) {
         for (int i = 0; i < 400; ++i) t.file("f" + std::to_string(i), std::to_string(i));
         t.gnuLong('L', "mid/" + kTooLong);
         t.file("mid/x", "first failure");
         for (int i = 400; i < 800; ++i) t.file("f" + std::to_string(i), std::to_string(i));
         // With several writers this later failure may well happen first in time. The one reported
         // must still be the one that stands first in the archive.
         t.gnuLong('L', "late/" + kTooLong);
         t.file("late/x", "second failure");
       },
       "reading file in tar archive: OUT/mid/" + kTooLong + ": creating new file: open OUT/mid/" + kTooLong +
           ": file name too long"},
      {"a name that cannot be examined, in a directory already made",
       [](TarWriter& t) {
         t.file("d/first", "1");
         // Here d exists, so looking up the name itself fails with "name too long", and that
         // counts as existing. In the cases with mid/ and bad/ the directory is still missing, the
         // lookup ends there with "no such file", and the failure comes later, from the open.
         t.gnuLong('L', "d/" + kTooLong);
         t.file("d/x", "counts as existing");
       },
       "reading file in tar archive: file already exists: OUT/d/" + kTooLong},
      {"a written file failing before a refused entry",
       [](TarWriter& t) {
         t.gnuLong('L', "bad/" + kTooLong);
         t.file("bad/x", "fails");
         // One thread stops at the failure above and does not reach this entry, so a run with
         // several writers must not leave its log line either.
         t.file("../escape", "would be logged");
       },
       "reading file in tar archive: OUT/bad/" + kTooLong + ": creating new file: open OUT/bad/" + kTooLong +
           ": file name too long"},
      {"a reader failure after a written file's failure",
       [](TarWriter& t) {
         t.gnuLong('L', "bad/" + kTooLong);
         t.file("bad/x", "fails");
         t.file("bad", "exists as a directory");
       },
       "reading file in tar archive: OUT/bad/" + kTooLong + ": creating new file: open OUT/bad/" + kTooLong +
           ": file name too long"},
  };
  int n = 0;
  for (const Case& c : cases) {
    TarWriter t;
    c.build(t);
    t.end();
    same(c.what, put("c" + std::to_string(n++) + ".tar", t.bytes()), c.message);
  }
}

TEST_F(PoolTest, CutDataKeepsWhatWasRead) {
  // The header below declares 1000 bytes more than are present: 1700 for the first size, a small
  // file, and kBig.size() for the second, which is past the limit for reading a file whole.
  for (size_t have : {size_t{700}, kBig.size() - 1000}) {
    TarWriter t;
    for (int i = 0; i < 50; ++i) t.file("f" + std::to_string(i), "x");
    TarHeader h;
    h.name = "partial";
    h.size = static_cast<int64_t>(have + 1000);
    t.header(h);
    t.raw(kBig.substr(0, have));
    const std::string a = put("cut.tar", t.bytes());
    same("cut after " + std::to_string(have), a,
         "reading file in tar archive: OUT/partial: writing file: tar: unexpected end of archive");
    pkg::unpack::UnpackOptions o;
    o.writers = 8;
    // same() does not tell where it unpacked, so the archive is unpacked once more to a known
    // place. The status is dropped because same() has already checked the message.
    const std::string dest = path("cut8-" + std::to_string(have));
    (void)pkg::unpack::unpackArchive(a, dest, o);
    EXPECT_EQ(testsupport::readFile(dest + "/partial"), kBig.substr(0, have));
  }
}

TEST_F(PoolTest, DirectoryTimesAreSetAfterTheirContents) {
  TarWriter t;
  TarHeader d;
  d.name = "d/";
  d.type = '5';
  d.mode = 0755;
  // The modification time sits at offset 136 of a tar header, in 12 bytes: 11 octal digits and the
  // NUL that snprintf adds. 1000000000 becomes 07346545000.
  d.tweak = [](char* b) { std::snprintf(b + 136, 12, "%011o", 1000000000u); };
  t.header(d);
  // Creating a file in d sets d's modification time to now, so the archive's time lasts only if it
  // is set after the last of these files exists.
  for (int i = 0; i < 300; ++i) t.file("d/f" + std::to_string(i), "x");
  t.end();
  const std::string a = put("times.tar", t.bytes());
  for (size_t writers : {1, 8}) {
    pkg::unpack::UnpackOptions o;
    o.writers = writers;
    const std::string dest = path("t" + std::to_string(writers));
    ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(a, dest, o)), "ok");
    struct stat st;
    ASSERT_EQ(::stat((dest + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << writers;
    ASSERT_EQ(::stat((dest + "/d/f299").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000) << writers;
  }
}

// A file's mode is the archive's exactly, whatever the umask takes from a
// new file and whichever way the file is written: batched, streamed, or
// opened and decoded on a writer (zip), on one thread or several.
TEST_F(PoolTest, FileModesAreTheArchivesUnderEveryUmask) {
  // The list has modes without owner write permission, which must not keep the data from being
  // written, and modes with set-ID bits, which Linux may clear when an unprivileged process writes
  // to the file.
  const mode_t modes[] = {0644, 0755, 0600, 0444, 0, 0777, 0751, 0604, 04755, 02711, 01644, 06777};
  TarWriter t;
  ZipWriter z;
  // The files go into a directory the archive makes first: only there are
  // they created on a writer, whose creation is the existence test.
  t.dir("d/", 0755);
  ZipEntryOptions zd;
  zd.name = "d/";
  // The upper 16 bits of a zip entry's external attributes hold the Unix mode with its file type:
  // 040000 for a directory, 0100000 for a regular file.
  zd.externalAttrs = 040755u << 16;
  z.add(zd);
  for (mode_t m : modes) {
    char name[16];
    std::snprintf(name, sizeof name, "d/%04o", static_cast<unsigned>(m));
    t.file(name, "x", m);
    t.file(std::string(name) + ".big", kBig, m);
    ZipEntryOptions e;
    e.name = name;
    e.data = std::string(5000, 'z');
    e.method = 8;
    e.externalAttrs = (0100000u | m) << 16;
    z.add(e);
  }
  t.end();
  const std::string tarPath = put("modes.tar", t.bytes());
  const std::string zipPath = put("modes.zip", z.finish());
  int n = 0;
  for (mode_t mask : {0000, 0022, 0027, 0077, 0777}) {
    for (size_t writers : {1, 4}) {
      for (const std::string& a : {tarPath, zipPath}) {
        const std::string dest = path("m" + std::to_string(n++));
        pkg::unpack::UnpackOptions o;
        o.writers = writers;
        {
          // The umask belongs to the whole process, so the writer threads see it too. The block
          // ends the guard before the results are examined.
          UmaskGuard um(mask);
          ASSERT_EQ(messageOf(pkg::unpack::unpackArchive(a, dest, o)), "ok");
        }
        for (mode_t m : modes) {
          char name[16];
          std::snprintf(name, sizeof name, "d/%04o", static_cast<unsigned>(m));
          // The name shows the mode in octal, but to_string prints the umask in decimal: 0022
          // appears as 18 and 0777 as 511.
          SCOPED_TRACE(a + " " + name + " umask " + std::to_string(mask) + " writers " + std::to_string(writers));
          EXPECT_EQ(testsupport::modeOf(dest + "/" + name) & 07777, m);
          if (a == tarPath) {
            EXPECT_EQ(testsupport::modeOf(dest + "/" + name + ".big") & 07777, m);
          }
        }
      }
    }
  }
}

TEST_F(PoolTest, ZipOrderingAndFailuresMatchOneThread) {
  struct Case {
    const char* what;
    std::vector<ZipEntryOptions> entries;
    std::string message;
  };
  auto file = [](const std::string& name, const std::string& data, bool badCrc = false) {
    ZipEntryOptions e;
    e.name = name;
    e.data = data;
    e.method = 8;
    e.badCrc = badCrc;
    return e;
  };
  std::vector<ZipEntryOptions> many;
  for (int i = 0; i < 300; ++i) many.push_back(file("m/f" + std::to_string(i), std::string(i * 10, 'z')));
  std::vector<ZipEntryOptions> failing = many;
  // bad1 goes between m/f149 and m/f150 and bad2 to the very end, so good entries are in progress
  // on both sides of the failure to be reported.
  failing.insert(failing.begin() + 150, file("m/bad1", "first", true));
  failing.push_back(file("m/bad2", "second", true));
  ZipEntryOptions dir;
  dir.name = "a/";
  dir.externalAttrs = 040755u << 16;
  const Case cases[] = {
      {"many entries", many, "ok"},
      {"a checksum failure in the middle, another after it", failing,
       "reading file in zip archive: OUT/m/bad1: writing file: zip: checksum error"},
      {"a file then a directory of the same name", {file("a", "x"), dir},
       "reading file in zip archive: OUT/a: making directory: mkdir OUT/a: not a directory"},
      {"the same name twice", {file("p/a", "1"), file("p/a", "2")},
       "reading file in zip archive: file already exists: OUT/p/a"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ZipWriter z;
    for (const auto& e : c.entries) z.add(e);
    same(c.what, put("z" + std::to_string(n++) + ".zip", z.finish()), c.message);
  }
}

}  // namespace
}  // namespace unpacktest

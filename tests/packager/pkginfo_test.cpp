// The .pkginfo text: the writer's exact bytes, and reading records back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/packager/detail/decoders.h"
#include "pkg/packager/packager.h"
#include "support/files.h"

namespace {

using pkg::packager::decodePkgInfo;
using pkg::packager::formatPkgInfo;
using pkg::packager::PkgInfo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares six fields one by one, the two lists in order, so a swapped or dropped entry counts as
// a difference. A field added to PkgInfo has to be added here too, or the read-back tests pass
// without looking at it.
bool same(const PkgInfo& a, const PkgInfo& b) {
  return a.Name == b.Name && a.Version == b.Version && a.Description == b.Description &&
         a.Dependencies == b.Dependencies && a.Files == b.Files && a.InstallDate == b.InstallDate;
}

// Gives 33 bytes: 0x00 to 0x1F, then 0x7F. They are appended one at a time because a std::string
// built from a plain literal would end at the leading NUL.
std::string allControls() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s + '\x7f';
}

TEST(PkgInfoFormatTest, SixLinesWithEveryEscape) {
  struct Case {
    PkgInfo info;
    std::string text;
  } cases[] = {
      {{}, "name = \"\"\nversion = \"\"\ndescription = \"\"\ndependencies = []\nfiles = []\ninstall_date = \"\"\n"},
      {{"zlib", "1.3", "", {}, {"usr/lib/libz.so"}, ""},
       "name = \"zlib\"\nversion = \"1.3\"\ndescription = \"\"\ndependencies = []\n"
       "files = [\"usr/lib/libz.so\"]\ninstall_date = \"\"\n"},
      {{"q\"b\\", "t\tn\nr\rf\fb\b", allControls(), {"a", "é日本😀", ""}, {"x y", "\x7f"}, "2026-12-20\x01"},
       "name = \"q\\\"b\\\\\"\n"
       "version = \"t\\tn\\nr\\rf\\fb\\b\"\n"
       "description = \"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000B\\f\\r\\u000E\\u000F"
       "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001A\\u001B\\u001C\\u001D\\u001E"
       "\\u001F\\u007F\"\n"
       "dependencies = [\"a\", \"é日本😀\", \"\"]\n"
       "files = [\"x y\", \"\\u007F\"]\n"
       "install_date = \"2026-12-20\\u0001\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPkgInfo(c.info), c.text);
}

TEST(PkgInfoFormatTest, WrittenRecordsReadBackUnchanged) {
  // The values are ones a round trip could lose: a NUL inside a string, names differing only in
  // case, a byte order mark in mid-text, and a list holding one empty string, which must not come
  // back as an empty list.
  const PkgInfo records[] = {
      {},
      {"hello", "1.0", "", {}, {}, ""},
      {"q\"b\\", allControls(), "line one\nline two\ttab \"quoted\" back\\slash", {"zlib", "Zlib"},
       {"/usr/bin/x", "a\"b", "c\\d", "ünï"}, "2026-12-20 07:00 +0100"},
      {"é", "\u2028\u00a0\ufeff", "😀 \U0010FFFD", {""}, {""}, "\x7f"},
  };
  for (const auto& r : records) {
    auto back = decodePkgInfo(formatPkgInfo(r));
    // Stops the test on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(same(*back, r)) << formatPkgInfo(r);
    EXPECT_EQ(pkg::packager::formattedSize(r), formatPkgInfo(r).size()) << formatPkgInfo(r);
  }
}

// Keys that are absent leave their fields empty, keys match whatever their case, and unknown keys
// and tables are passed over. A value of the wrong type is an error, not an empty field.
TEST(PkgInfoDecodeTest, Fields) {
  auto onlyTwo = decodePkgInfo("name = \"a\"\nversion = \"1\"\n");
  ASSERT_TRUE(onlyTwo.ok()) << onlyTwo.error().message();
  EXPECT_TRUE(same(*onlyTwo, PkgInfo{"a", "1", "", {}, {}, ""}));

  auto cased = decodePkgInfo("Name = \"a\"\nFILES = [\"x\", \"y\"]\nunknown = 3\n[extra]\nk = true\n");
  ASSERT_TRUE(cased.ok()) << cased.error().message();
  EXPECT_TRUE(same(*cased, PkgInfo{"a", "", "", {}, {"x", "y"}, ""}));

  auto filesAsText = decodePkgInfo("name = \"a\"\nfiles = \"usr/bin/a\"\n");
  ASSERT_FALSE(filesAsText.ok());
  // The line number and key point at the offending value: files stands on the second line of this
  // text.
  EXPECT_THAT(filesAsText.error().message(), StartsWith("toml: line 2 (last key \"files\"): incompatible types: "));
  EXPECT_THAT(filesAsText.error().message(), HasSubstr("; destination has type slice"));

  auto bad = decodePkgInfo("name = \n");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("toml: line 1"));
}

TEST(PkgInfoReadTest, FileErrorsAreTheSystemsOwn) {
  testsupport::TempDir t;
  auto missing = pkg::packager::readPkgInfoFromFile(t.sub(".pkginfo"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + t.sub(".pkginfo") + ": no such file or directory");

  testsupport::writeFile(t.sub("ok/.pkginfo"), "name = \"ok\"\ninstall_date = \"when\"\n");
  auto ok = pkg::packager::readPkgInfoFromFile(t.sub("ok/.pkginfo"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(same(*ok, PkgInfo{"ok", "", "", {}, {}, "when"}));
}

}  // namespace

namespace {

using pkg::packager::RecordParts;
namespace detail = pkg::packager::detail;

// The record text with one line replaced by another.
std::string withLine(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so "\n" to "\r\n" alters the first line ending alone. If
  // nothing matches, the expectation records the failure and replace then throws
  // std::out_of_range, so a case whose pattern has gone stale cannot pass unnoticed.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Holds decodeAsWritten, which reads just the writer's own layout, to the answer of the full TOML
// decoder. Comparing with the original record as well catches a mistake that both decoders share.
TEST(PkgInfoDecodeTest, WrittenRecordsSkipTheTreeAndDecodeAlike) {
  const PkgInfo records[] = {
      {},
      {"zlib", "1.3", "compression", {"glibc"}, {"usr/lib/libz.so", "usr/include/zlib.h"}, "2026-12-20"},
      {"q\"b\\", allControls(), "tab\there \"q\" back\\slash", {"", "Zlib"}, {"a\"b", "c\\d", "\x7f"}, "\x01"},
      {"é", "\u2028\u00a0\ufeff", "😀 \U0010FFFD", {"日本"}, {"ünï/ß"}, ""},
  };
  for (const auto& r : records) {
    const std::string text = formatPkgInfo(r);
    PkgInfo fast;
    // Has to succeed by itself: through decodePkgInfo a refusal here would not show, since the
    // TOML decoder reads the same text correctly.
    ASSERT_TRUE(detail::decodeAsWritten(text, fast)) << text;
    auto full = detail::decodeToml(text);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_TRUE(same(fast, *full)) << text;
    EXPECT_TRUE(same(fast, r)) << text;
  }
  // Escapes the writer does not use, but TOML has, read the same way.
  const std::string escapes =
      "name = \"\\u00e9\\U0001F600\\u007f\\u001b\"\nversion = \"\"\ndescription = \"\"\ndependencies = []\n"
      "files = [\"raw\ttab\"]\ninstall_date = \"\"\n";
  PkgInfo fast;
  // The writer would give é raw, hex digits in uppercase and a tab as \t, yet the layout of lines
  // is its own, so the quick decoder still has to take the text.
  ASSERT_TRUE(detail::decodeAsWritten(escapes, fast));
  EXPECT_EQ(fast.Name, "é😀\x7f\x1b");
  EXPECT_EQ(fast.Files, std::vector<std::string>{"raw\ttab"});
}

TEST(PkgInfoDecodeTest, AnyOtherTextIsTheTomlDecodersToAnswer) {
  // The field values are distinct so that withLine's first match lands where a case means it to:
  // "d" in quotes occurs only as the description. The last case cuts nine bytes, from the space
  // before the equals sign to the final newline, which leaves a bare install_date key.
  const std::string written = formatPkgInfo({"a", "1", "d", {"x", "y"}, {"usr/f", "usr/g"}, "now"});
  struct Case {
    std::string text;
    bool tomlAccepts;
  };
  const Case cases[] = {
      // Valid TOML in another form: the TOML decoder reads it.
      {withLine(written, "\n", "\r\n"), true},
      {withLine(written, "name = ", "name  = "), true},
      {withLine(written, "[\"x\", \"y\"]", "[\"x\",\"y\"]"), true},
      {withLine(written, "[\"x\", \"y\"]", "[\"x\", \"y\",]"), true},
      {withLine(written, "[\"x\", \"y\"]", "[\n  \"x\",\n  \"y\"\n]"), true},
      {withLine(written, "\"d\"", "'d'"), true},
      {withLine(written, "\"d\"", "\"\"\"d\"\"\""), true},
      {withLine(written, "install_date = \"now\"\n", "install_date = \"now\" # when\n"), true},
      {withLine(written, "install_date = \"now\"\n", ""), true},
      {written + "extra = 1\n", true},
      {written + "\n", true},
      {"\xef\xbb\xbf" + written, true},
      {withLine(written, "version = \"1\"\ndescription = \"d\"", "description = \"d\"\nversion = \"1\""), true},
      {withLine(written, "name = ", "Name = "), true},
      {withLine(written, "\"now\"\n", "\"now\""), true},
      // Texts no TOML decoder takes: refused with its own message.
      {withLine(written, "\"d\"", "\"d\x01\""), false},
      {withLine(written, "\"d\"", "\"d\x7f\""), false},
      {withLine(written, "\"d\"", "\"\xff\""), false},
      {withLine(written, "\"d\"", "\"\xed\xa0\x80\""), false},
      {withLine(written, "\"d\"", "\"\\x41\""), false},
      {withLine(written, "\"d\"", "\"\\uD800\""), false},
      {withLine(written, "\"d\"", "\"\\U00110000\""), false},
      {withLine(written, "\"d\"", "\"\\u12\""), false},
      {withLine(written, "\"d\"", "\"d"), false},
      {withLine(written, "name = \"a\"", "name = \"a\"\nname = \"b\""), false},
      {withLine(written, "[\"x\", \"y\"]", "[\"x\", 1]"), false},
      {written.substr(0, written.size() - 9), false},
  };
  for (const auto& c : cases) {
    PkgInfo fast;
    // A refusal is the signal to use the TOML decoder. What fast holds after one is not looked at.
    EXPECT_FALSE(detail::decodeAsWritten(c.text, fast)) << c.text;
    auto full = detail::decodeToml(c.text);
    auto got = decodePkgInfo(c.text);
    // Checks the TOML decoder against the table first; otherwise the comparisons below would only
    // show that two results agree, not that either is right.
    ASSERT_EQ(full.ok(), c.tomlAccepts) << c.text << (full.ok() ? "" : full.error().message());
    ASSERT_EQ(got.ok(), full.ok()) << c.text;
    if (got.ok()) {
      EXPECT_TRUE(same(*got, *full)) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), full.error().message());
    }
  }
}

// Leaving out a list or filtering files must give the same result whichever decoder reads the
// record, so each choice runs on both forms of the text.
TEST(PkgInfoDecodeTest, PartsLeftOutAreCheckedAndEmptyEitherWay) {
  const std::string written = formatPkgInfo(
      {"a", "1", "", {"glibc", "zlib"}, {"usr/bin/sh", "usr/lib/sh.so", "usr/share/doc/a", "bin/\\sh"}, ""});
  // The same record in another form, so the TOML decoder reads it.
  const std::string other = "# made by hand\n" + written;
  // Matches all four paths, "usr/share/doc/a" already through the "sh" in "share", so the cases
  // using it expect the whole list. Real filtering is shown by bin further down.
  auto holding = [](std::string_view f) {
    return f.find("sh") != std::string_view::npos || f.find("doc/") != std::string_view::npos;
  };
  struct Case {
    RecordParts keep;
    std::vector<std::string> deps, files;
  };
  // A vector, not an array: GCC 12 takes the array's std::function members
  // for uninitialized when optimizing.
  const std::vector<Case> cases = {
      {{}, {"glibc", "zlib"}, {"usr/bin/sh", "usr/lib/sh.so", "usr/share/doc/a", "bin/\\sh"}},
      {{.dependencies = false}, {}, {"usr/bin/sh", "usr/lib/sh.so", "usr/share/doc/a", "bin/\\sh"}},
      {{.files = false}, {"glibc", "zlib"}, {}},
      {{.keepFile = holding}, {"glibc", "zlib"}, {"usr/bin/sh", "usr/lib/sh.so", "usr/share/doc/a", "bin/\\sh"}},
      {{.dependencies = false, .keepFile = holding}, {}, {"usr/bin/sh", "usr/lib/sh.so", "usr/share/doc/a", "bin/\\sh"}},
  };
  std::vector<std::string> offered;
  // Notes every path it is asked about, kept or not. The paths are copied because a string_view
  // owns no text and the list is read after decoding has ended.
  auto bin = [&](std::string_view f) {
    offered.emplace_back(f);
    return f.find("bin/") != std::string_view::npos;
  };
  for (const auto& text : {written, other}) {
    for (const auto& c : cases) {
      auto got = decodePkgInfo(text, c.keep);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Dependencies, c.deps) << text;
      EXPECT_EQ(got->Files, c.files) << text;
      // Dropping lists must leave the other fields alone.
      EXPECT_EQ(got->Name, "a");
    }
    // Offered decoded (the record's "\\" is one backslash), once each, in list order.
    offered.clear();
    auto some = decodePkgInfo(text, {.keepFile = bin});
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some->Files, (std::vector<std::string>{"usr/bin/sh", "bin/\\sh"}));
    EXPECT_EQ(offered, (std::vector<std::string>{"usr/bin/sh", "usr/lib/sh.so", "usr/share/doc/a", "bin/\\sh"}));
  }
  // A list left out is still checked: a bad one fails the record alike.
  const std::string bad = withLine(written, "\"zlib\"", "\"zl\\qib\"");
  auto full = decodePkgInfo(bad);
  ASSERT_FALSE(full.ok());
  auto lean = decodePkgInfo(bad, {.dependencies = false});
  ASSERT_FALSE(lean.ok());
  // The same message shows that skipping the list changes only what is stored, not which records
  // are accepted or how a refusal reads.
  EXPECT_EQ(lean.error().message(), full.error().message());
}

}  // namespace

// The rules a package, the database and pkg-mkpkg share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/packager/contract.h"

namespace {

using pkg::packager::recordPath;

TEST(ContractTest, RecordPathsLandCleanedOrAreRefused) {
  // A row fills either landsAt or error; an empty landsAt is what tells the loop to expect a
  // refusal.
  struct Case {
    std::string entry;
    std::string landsAt;  // empty: refused with error
    std::string error;
  };
  // Paths are cleaned first and judged afterwards, so messages show the cleaned form: "a/../../x"
  // becomes "../x" and is refused. Anything that then starts with ".." is refused, even
  // "..hidden", while "usr/..x" passes. The database is matched by whole folder names, so
  // "var/lib/pkgdbx" is allowed.
  const Case cases[] = {
      {"usr/bin/tool", "usr/bin/tool", ""},
      {"/usr/bin/tool", "usr/bin/tool", ""},
      {"//usr//bin/./tool/", "usr/bin/tool", ""},
      {"./etc/x", "etc/x", ""},
      {"a/../b", "b", ""},
      {"a/b/../../../x/..", "", "invalid file path: .."},
      {"a/../../x", "", "invalid file path: ../x"},
      {"..", "", "invalid file path: .."},
      {"..hidden", "", "invalid file path: ..hidden"},
      {"...", "", "invalid file path: ..."},
      {".x", ".x", ""},
      {"usr/..x", "usr/..x", ""},
      {"/", "", "invalid file path: /"},
      {".", "", "invalid file path: ."},
      {"a/..", "", "invalid file path: ."},
      {"/../..", "", "invalid file path: /"},
      {"", "", "file path cannot be empty"},
      {std::string("a\0b", 3), "", "file path contains a NUL byte: \"a\\x00b\""},
      {"var/lib/pkgdb", "", "invalid file path: var/lib/pkgdb"},
      {"/var/lib/pkgdb/", "", "invalid file path: /var/lib/pkgdb"},
      {"var/lib/./pkgdb/glibc/.pkginfo", "", "invalid file path: var/lib/pkgdb/glibc/.pkginfo"},
      {"var/lib/pkgdb/.journal", "", "invalid file path: var/lib/pkgdb/.journal"},
      {"var/lib/pkgdbx", "var/lib/pkgdbx", ""},
      {"var/lib/pkg", "var/lib/pkg", ""},
      {"var/lib", "var/lib", ""},
  };
  for (const auto& c : cases) {
    auto r = recordPath(c.entry);
    // The quick test never takes an entry that recordPath changes or refuses.
    if (pkg::packager::isCleanRecordPath(c.entry)) {
      // A refused row has an empty landsAt, so a quick yes for "..hidden" fails here.
      EXPECT_EQ(c.landsAt, c.entry);
    }
    if (c.landsAt.empty()) {
      ASSERT_FALSE(r.ok()) << c.entry;
      EXPECT_EQ(r.error().message(), c.error) << c.entry;
    } else {
      ASSERT_TRUE(r.ok()) << c.entry << ": " << r.error().message();
      EXPECT_EQ(*r, c.landsAt);
    }
  }
}

TEST(ContractTest, MostRecordPathsAreTakenAsSpelled) {
  for (const std::string& p : std::vector<std::string>{"usr/bin/tool", "x", "var/lib/pkgdbx/a", "a b/c\td"})
    EXPECT_TRUE(pkg::packager::isCleanRecordPath(p)) << p;
  // The limit itself is already too long: kMaxPathBytes - 1 bytes pass, one more is refused by
  // both functions.
  const std::string longest(pkg::packager::kMaxPathBytes - 1, 'a');
  EXPECT_TRUE(pkg::packager::isCleanRecordPath(longest));
  EXPECT_FALSE(pkg::packager::isCleanRecordPath(longest + "a"));
  EXPECT_FALSE(recordPath(longest + "a").ok());
}

TEST(ContractTest, PackageNamesAreOneFolderName) {
  // "..." is a valid package name though recordPath refuses it as a path; for names only "." and
  // ".." are special.
  for (const std::string& good : std::vector<std::string>{"glibc", "a", "...", ".hidden", "Name With Blanks", "x..y", "\xc3\xa9t\xc3\xa9"})
    EXPECT_TRUE(pkg::packager::isPackageName(good)) << good;
  // The explicit length keeps the NUL; without it the string would be "a", a good name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", "a/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(pkg::packager::isPackageName(bad)) << bad;
    auto st = pkg::packager::checkPackageName(bad);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, since the rest varies with the name; one full message is checked
    // after the loop.
    EXPECT_TRUE(st.error().message().starts_with("invalid package name: \"")) << st.error().message();
  }
  EXPECT_EQ(pkg::packager::checkPackageName("a/b").error().message(), "invalid package name: \"a/b\"");
}

}  // namespace

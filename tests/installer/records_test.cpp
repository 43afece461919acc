// The database reader: one record by name, the others in name order, and
// which other package lists a place, by place rather than by spelling.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pkg/installer/detail/folders.h"
#include "pkg/installer/detail/records.h"
#include "pkg/installer/detail/removal.h"
#include "pkg/packager/packager.h"
#include "support/files.h"

namespace {

using pkg::installer::detail::findOtherOwners;
using pkg::installer::detail::locateAll;
using pkg::installer::detail::Folders;
using pkg::installer::detail::Records;
using pkg::installer::detail::RootFs;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::mkdirAll(db, 0755).ok());
    auto opened = RootFs::open(root);
    ASSERT_TRUE(opened.ok());
    fs.emplace(std::move(*opened));
    dbFd.reset(::open(db.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dbFd.valid());
  }
  void recordOf(const std::string& name, const std::vector<std::string>& files) {
    pkg::packager::PkgInfo info;
    info.Name = name;
    info.Version = "1";
    info.Files = files;
    testsupport::writeFile(db + "/" + name + "/.pkginfo", pkg::packager::formatPkgInfo(info));
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + at).c_str()), 0) << at;
  }

  testsupport::TempDir t;
  std::string root = t.sub("root");
  std::string db = root + "/var/lib/pkgdb";
  std::optional<RootFs> fs;
  base::Fd dbFd;
};

TEST_F(RecordsTest, OneRecordIsReadFromItsPackagesOwnFolder) {
  recordOf("p", {"usr/bin/p"});
  ASSERT_TRUE(base::mkdirAll(db + "/bare", 0755).ok());
  testsupport::writeFile(db + "/broken/.pkginfo", "name = \n");
  ASSERT_EQ(::symlink("p", (db + "/linked").c_str()), 0);
  testsupport::writeFile(t.sub("elsewhere/.pkginfo"), "");
  ASSERT_EQ(::symlink(t.sub("elsewhere").c_str(), (db + "/outside").c_str()), 0);
  Records records(*fs, dbFd.get());
  struct Case {
    std::string name;
    std::string error;  // empty: read, listing usr/bin/p
    int code;
  };
  const Case cases[] = {
      {"p", "", 0},
      {"missing", "open " + db + "/missing/.pkginfo: no such file or directory", ENOENT},
      {"bare", "open " + db + "/bare/.pkginfo: no such file or directory", ENOENT},
      // A link standing in the database is no package's folder, wherever it leads.
      {"linked", "open " + db + "/linked/.pkginfo: not a directory", ENOTDIR},
      {"outside", "open " + db + "/outside/.pkginfo: not a directory", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto info = records.read(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().message();
      EXPECT_EQ(info->Files, std::vector<std::string>{"usr/bin/p"});
    } else {
      ASSERT_FALSE(info.ok()) << c.name;
      EXPECT_EQ(info.error().message(), c.error);
      EXPECT_EQ(info.error().code(), c.code) << c.name;
    }
  }
  auto broken = records.read("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("toml: ")) << broken.error().message();
}

TEST_F(RecordsTest, TheOthersAreVisitedInNameOrderAndAnUnreadableOneEndsTheWalk) {
  recordOf("b", {"b1"});
  recordOf("a", {"a1"});
  recordOf("self", {"s1"});
  ASSERT_TRUE(base::mkdirAll(db + "/bare", 0755).ok());
  ASSERT_EQ(::symlink("a", (db + "/linked").c_str()), 0);
  testsupport::writeFile(db + "/.lock", "");
  Records records(*fs, dbFd.get());
  std::vector<std::string> seen;
  auto st = records.forEachOther("self", [&](const std::string& name, const pkg::packager::PkgInfo& info) {
    seen.push_back(name + ":" + info.Files.at(0));
    return base::Status();
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"a:a1", "b:b1"}));

  testsupport::writeFile(db + "/c/.pkginfo", "files = 3\n");
  seen.clear();
  st = records.forEachOther("self", [&](const std::string& name, const pkg::packager::PkgInfo&) {
    seen.push_back(name);
    return base::Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("failed to read package database: record of c: toml: "))
      << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Which of our paths another record lists: by the same cleaned path, or by
// a spelling whose folder is ours through links and whose last element is
// the same.
TEST_F(RecordsTest, OtherOwnersAreFoundByPlace) {
  ASSERT_TRUE(base::mkdirAll(root + "/usr/lib", 0755).ok());
  ASSERT_TRUE(base::mkdirAll(root + "/usr/share/doc", 0755).ok());
  ASSERT_TRUE(base::mkdirAll(root + "/opt", 0755).ok());
  link("usr/lib", "lib");
  link("/lib", "lib64");     // absolute, read below the root
  link("../..", "usr/up");   // climbs to the root and stops there
  recordOf("self", {"usr/lib/libfoo.so"});
  recordOf("b", {"lib/libfoo.so", "opt/libbar.so"});
  recordOf("c", {"./usr/share/doc//x/"});
  recordOf("d", {"lib64/other", "../escape"});
  recordOf("e", {"usr/up/usr/lib/deep"});
  recordOf("f", {"usr/lib64/libfoo.so"});
  struct Case {
    std::string ours;
    std::vector<std::string> owners;
  };
  const std::vector<Case> cases = {
      {"usr/lib/libfoo.so", {"b"}},      // through lib
      {"usr/share/doc/x", {"c"}},        // spelled another way, cleaned
      {"usr/lib/other", {"d"}},          // through lib64 -> /lib -> usr/lib
      {"usr/lib/deep", {"e"}},           // through a link that climbs
      {"opt/libbar.so", {"b"}},          // the same text
      {"usr/lib/mine", {}},              // another name in a shared folder
      {"usr/lib64/libfoo.so", {}},       // f's folder does not exist: f's path is none of ours
      {"escape", {}},                    // d's ../escape lands nowhere
  };
  // Asked alone, and among many more (which the records are not sifted for).
  std::vector<std::string> fillers;
  for (int i = 0; i < 40; ++i) fillers.push_back("usr/share/filler/" + std::to_string(i));
  for (bool many : {false, true}) {
    std::vector<std::string_view> paths;
    for (const auto& c : cases) paths.push_back(c.ours);
    if (many) paths.insert(paths.end(), fillers.begin(), fillers.end());
    Folders folders(*fs, Folders::Hold::kNone);
    auto located = locateAll(folders, paths);
    Records records(*fs, dbFd.get());
    std::map<std::string, std::vector<std::string>> found;
    auto st = findOtherOwners(records, "self", located, folders, [&](size_t i, const std::string& owner) {
      found[std::string(located.paths[i])].push_back(owner);
    });
    ASSERT_TRUE(st.ok()) << st.error().message();
    for (const auto& c : cases) EXPECT_EQ(found[c.ours], c.owners) << c.ours << (many ? " among many" : "");
  }
}

}  // namespace

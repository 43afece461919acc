// Installer steps called on their own, for the argument checks that the
// command line cannot reach.
#include <gtest/gtest.h>

#include "pkg/installer/installer.h"

namespace {

TEST(InstallFilesTest, EmptyDirectoriesAreRefusedFirst) {
  pkg::packager::PkgInfo info;
  info.Files = {"usr/bin/x"};
  auto installer = pkg::installer::NewInstaller("/nonexistent-root");
  auto noTmp = installer.installFiles("", info);
  ASSERT_FALSE(noTmp.ok());
  EXPECT_EQ(noTmp.error().message(), "temporary directory cannot be empty");

  auto noRoot = pkg::installer::NewInstaller("");
  auto st = noRoot.installFiles("/nonexistent-tmp", info);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "root directory cannot be empty");
}

}  // namespace

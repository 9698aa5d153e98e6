#include "quorval/skillpack/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

class CopyFileTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path dir_ = home_.home();
};

TEST_F(CopyFileTest, KeepsThePermissionBitsButNotTheSpecialOnes) {
  const fs::path from = dir_ / "tool.sh";
  quorval::testing::write_text(from, "#!/bin/sh\n", 06755);
  ASSERT_EQ(mode_of(from), 06755u);
  ASSERT_TRUE(real_file_ops().copy_file(from, dir_ / "copy.sh"));
  EXPECT_EQ(mode_of(dir_ / "copy.sh"), 0755u);
}

// A source that turned into a link after indexing is not followed: the file
// it points at (anywhere on the machine) is never copied into the pack.
TEST_F(CopyFileTest, ALinkInTheSourcesPlaceIsNotFollowed) {
  const fs::path secret = dir_ / "secret";
  quorval::testing::write_text(secret, "not for the pack", 0600);
  const fs::path from = dir_ / "SKILL.md";
  fs::create_symlink(secret, from);
  auto copied = real_file_ops().copy_file(from, dir_ / "copy.md");
  ASSERT_FALSE(copied);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "copy.md")));
}

}  // namespace
}  // namespace quorval::skillpack

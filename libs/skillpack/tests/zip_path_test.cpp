/*
 * Checks the two steps that turn a zip entry into a file on disk: cleaning its name into a
 * relative path, and carrying over its execute permission.
 */
#include "quorval/skillpack/zip_path.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::zip_path {
namespace {

TEST(SanitizeZipPath, Table) {
  // Leading "./" pieces are stripped first and leading slashes after them, one time each, so
  // "/./a" keeps its "./". Any ".." is refused, even inside "a..b".
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"./a/b.md", "a/b.md"},   {"/abs/x", "abs/x"},      {"././//a", "a"},       {"/./a", "./a"},
      {"SKILL.md", "SKILL.md"}, {"a/../b", std::nullopt}, {"a..b", std::nullopt}, {"..", std::nullopt},
      {"dir/", std::nullopt},   {"", std::nullopt},       {"./", std::nullopt},   {"/", std::nullopt},
      {"a\\b", std::nullopt},   {"c:/x", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_zip_path(name), expected);
  }
}

TEST(ApplyZipMode, AddsAllExecuteBitsOnlyForExecutableEntries) {
  quorval::testing::TempHome home;
  const auto file = home.home() / "run.sh";
  skillpack::testing::write_file(file, "x", 0640);
  const auto mode = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(apply_zip_mode(file, std::nullopt));
  ASSERT_TRUE(apply_zip_mode(file, 0100644));
  EXPECT_EQ(mode(), 0640u);
  ASSERT_TRUE(apply_zip_mode(file, 0100755));
  // 0640 | 0111 = 0751: execute is added for all, while the entry's read and write bits are
  // ignored.
  EXPECT_EQ(mode(), 0751u);
  ASSERT_TRUE(apply_zip_mode(file, 0100010));
  // Bits are only added, so a narrower entry mode takes none away.
  EXPECT_EQ(mode(), 0751u);

  const auto missing = apply_zip_mode(home.home() / "missing", 0755);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorval::skillpack::zip_path

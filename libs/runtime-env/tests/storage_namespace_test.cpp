/*
 * Checks how the brand name taken from the environment shapes the directory and file names under
 * the home and the workspace. An unusable name counts as the default brand, and that rule carries
 * over to the paths built from it. For another brand the resolve functions look at the disk: they
 * prefer the brand's own path and turn to the default brand's only when that one alone exists.
 */
#include "quorval/runtime_env/storage_namespace.hpp"

#include <gtest/gtest.h>

#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::runtime_env::storage_namespace {
namespace {

namespace fs = std::filesystem;

class StorageNamespaceTest : public ::testing::Test {
 protected:
  // Leaves the daemon home variable unset, because a value there would win over the brand-derived
  // path these tests expect.
  StorageNamespaceTest() : home_(testing::TempHome::Options{.set_keshd_home = false}) {}
  fs::path home() const { return home_.home(); }
  // Only the file's existence matters to the lookups, so the content is a placeholder.
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_text(path, "{}");
  }
  testing::TempHome home_;
};

TEST_F(StorageNamespaceTest, DefaultBrandNames) {
  EXPECT_EQ(brand_short_name_from_env(), "quorval");
  EXPECT_EQ(brand_display_name_from_env(), "Quorval");
  EXPECT_EQ(keshd_home_from_env(), home() / ".keshd");
  EXPECT_EQ(brand_home_dir("quorval"), home() / ".quorval");
  EXPECT_EQ(workspace_meta_dir_name("quorval"), ".quorval");
  EXPECT_EQ(workspace_config_file_name("quorval"), "quorval.json");
  EXPECT_EQ(workspace_config_path_from_env("/ws"), fs::path("/ws/.quorval/quorval.json"));
}

TEST_F(StorageNamespaceTest, AnotherBrandIsTrimmedAndUsedAsGiven) {
  home_.set_env("QUORVAL_BRAND_SHORT_NAME", "  acme  ");
  EXPECT_EQ(brand_short_name_from_env(), "acme");
  // Without a display variable, another brand shows its short name unchanged; only the default has
  // a capitalised form of its own.
  EXPECT_EQ(brand_display_name_from_env(), "acme");
  EXPECT_EQ(keshd_home_from_env(), home() / ".keshd-acme");
  EXPECT_EQ(brand_home_dir(brand_short_name_from_env()), home() / ".acme");
  EXPECT_EQ(workspace_meta_dir_name("acme"), ".acme");
  EXPECT_EQ(workspace_config_file_name("acme"), "acme.json");
  EXPECT_EQ(resolve_keshd_dir_name("acme"), "keshd-acme");
  EXPECT_EQ(workspace_meta_write_path_from_env("/ws", "instructions/CLAUDE.md"),
            fs::path("/ws/.acme/instructions/CLAUDE.md"));
}

TEST_F(StorageNamespaceTest, UnusableBrandFallsBackToDefault) {
  // The values are blank after trimming, not valid UTF-8, or not a single path component. The last
  // one is a tab and an ideographic space, so trimming has to know Unicode blanks too.
  for (const char* value : {"   ", "\xff\xfe", ".", "..", "../etc", "a/b", "a\\b", "\t\u3000"}) {
    home_.set_env("QUORVAL_BRAND_SHORT_NAME", value);
    EXPECT_EQ(brand_short_name_from_env(), "quorval") << value;
    EXPECT_EQ(keshd_home_from_env(), home() / ".keshd") << value;
  }
}

TEST_F(StorageNamespaceTest, BrandIsCaseSensitive) {
  home_.set_env("QUORVAL_BRAND_SHORT_NAME", "Quorval");
  EXPECT_EQ(keshd_home_from_env(), home() / ".keshd-Quorval");
  const fs::path ws = home() / "ws";
  touch(ws / ".quorval/quorval.json");
  // "Quorval" counts as another brand, so with no file of its own it falls back to the default
  // brand's.
  EXPECT_EQ(resolve_workspace_config_path_from_env(ws), ws / ".quorval/quorval.json");
}

TEST_F(StorageNamespaceTest, DisplayNameComesFromItsVariable) {
  home_.set_env("QUORVAL_APP_DISPLAY_NAME", "  Acme Desk ");
  EXPECT_EQ(brand_display_name_from_env(), "Acme Desk");
  home_.set_env("QUORVAL_APP_DISPLAY_NAME", "  ");
  EXPECT_EQ(brand_display_name_from_env(), "Quorval");
}

TEST_F(StorageNamespaceTest, KeshdHomeVariableIsTrimmedAndLiteral) {
  home_.set_env("KESHD_HOME", "  /srv/kesh  ");
  EXPECT_EQ(keshd_home_from_env(), fs::path("/srv/kesh"));
  // "~" is normally expanded by a shell, so here it stays an ordinary path component.
  home_.set_env("KESHD_HOME", "~/kesh");
  EXPECT_EQ(keshd_home_from_env(), fs::path("~/kesh"));
  home_.set_env("KESHD_HOME", "   ");
  EXPECT_EQ(keshd_home_from_env(), home() / ".keshd");
}

TEST_F(StorageNamespaceTest, ConfigPathFallsBackToDefaultBrandForAnotherBrand) {
  const fs::path ws = home() / "ws";
  // With neither file present the brand's own path is returned, not the fallback and not an error.
  EXPECT_EQ(resolve_workspace_config_path(ws, "acme"), ws / ".acme/acme.json");
  touch(ws / ".quorval/quorval.json");
  EXPECT_EQ(resolve_workspace_config_path(ws, "acme"), ws / ".quorval/quorval.json");
  touch(ws / ".acme/acme.json");
  EXPECT_EQ(resolve_workspace_config_path(ws, "acme"), ws / ".acme/acme.json");
}

TEST_F(StorageNamespaceTest, DefaultBrandNeverFallsBack) {
  const fs::path ws = home() / "ws";
  EXPECT_EQ(resolve_workspace_config_path(ws, "quorval"), ws / ".quorval/quorval.json");
  EXPECT_EQ(resolve_workspace_meta_path(ws, "quorval", "active-session-id"),
            ws / ".quorval/active-session-id");
}

TEST_F(StorageNamespaceTest, MetaPathFallsBackAndBrokenLinksCountAsAbsent) {
  const fs::path ws = home() / "ws";
  touch(ws / ".quorval/active-session-id");
  EXPECT_EQ(resolve_workspace_meta_path(ws, "acme", "active-session-id"), ws / ".quorval/active-session-id");
  fs::create_directories(ws / ".acme");
  // The link's target does not exist, so the entry is there but leads nowhere and must not hide
  // the usable default file.
  fs::create_symlink(ws / "nowhere", ws / ".acme/active-session-id");
  EXPECT_EQ(resolve_workspace_meta_path(ws, "acme", "active-session-id"), ws / ".quorval/active-session-id");
  EXPECT_EQ(resolve_workspace_meta_path(ws, "acme", "other"), ws / ".acme/other");
}

TEST_F(StorageNamespaceTest, ReadRoots) {
  // For the default brand its own root and the fallback are the same directory, so it is listed
  // once.
  EXPECT_EQ(workspace_meta_read_roots("/ws", "quorval"), std::vector<fs::path>{"/ws/.quorval"});
  EXPECT_EQ(workspace_meta_read_roots("/ws", "acme"), (std::vector<fs::path>{"/ws/.acme", "/ws/.quorval"}));
}

TEST(PathComponent, RefusesNamesThatLeaveTheirDirectory) {
  EXPECT_TRUE(is_single_path_component("t1"));
  EXPECT_TRUE(is_single_path_component("_unclaimed"));
  // Only the exact names "." and ".." are refused, not names that merely begin with dots.
  EXPECT_TRUE(is_single_path_component("..a"));
  // The explicit length 3 keeps the zero byte in the last case; without it the view would end at
  // "a", a valid name. The backslash is refused even though POSIX allows it in file names.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorval::runtime_env::storage_namespace

/*
 * Tests the program search against real files in a temporary home: which files count as
 * executable, which folder wins, and how PATH is split and rebuilt. SearchTest starts with PATH
 * unset, so a test sees only the folders it names plus the fixed extra ones. Tests about empty
 * entries place a matching program in the working directory, so that a lookup relative to it would
 * succeed and be noticed.
 */
#include "quorval/binpath/search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::binpath {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  testing::write_text(path, "#!/bin/sh\n");
  // Set after writing, which makes the bits exact whatever the umask is and lets a file end up
  // without write permission.
  fs::permissions(path, perms);
}

void make_executable(const fs::path& path) {
  make_file(path, fs::perms::owner_all);
}

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() { home_.set_env("PATH", std::nullopt); }
  fs::path home() const { return home_.home(); }
  testing::TempHome home_;
};

// Runs the body with the working directory switched, restoring it afterwards.
class CwdGuard {
 public:
  // old_ is initialised before the body switches folders, so it holds the earlier one. As a local
  // of the test body, the guard is destroyed before the fixture and its temporary home.
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(SearchTest, SearchDirsListHomeFoldersThenSystemFolders) {
  EXPECT_EQ(search_dirs(), (std::vector<Path>{home() / ".local/bin", home() / ".npm-global/bin",
                                              home() / "bin", "/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST_F(SearchTest, ExecutableNeedsRegularFileWithExecuteBit) {
  const fs::path dir = home() / "tools";
  make_executable(dir / "run");
  make_file(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  // The owner has no execute bit here, yet the file counts, since one bit of any class is enough.
  make_file(dir / "group-exec", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "run", dir / "link-to-run");
  fs::create_symlink(dir / "missing", dir / "broken");

  EXPECT_TRUE(is_executable_file(dir / "run"));
  EXPECT_TRUE(is_executable_file(dir / "group-exec"));
  EXPECT_TRUE(is_executable_file(dir / "link-to-run"));
  EXPECT_FALSE(is_executable_file(dir / "plain"));
  EXPECT_FALSE(is_executable_file(dir / "folder"));
  EXPECT_FALSE(is_executable_file(dir / "broken"));
  EXPECT_FALSE(is_executable_file(dir / "absent"));
}

TEST_F(SearchTest, FindWithSearchesFirstListBeforeSecond) {
  const fs::path a = home() / "a", b = home() / "b", c = home() / "c";
  make_executable(b / "tool");
  make_executable(c / "tool");
  make_file(a / "tool", fs::perms::owner_read);  // not executable: skipped

  // The copy in a is passed over and b comes next, so c is not reached even though it has the tool
  // too.
  EXPECT_EQ(find_with("tool", {a, b}, {c}), b / "tool");
  // With no usable copy in the first list, the search moves on to the second.
  EXPECT_EQ(find_with("tool", {a}, {c}), c / "tool");
  EXPECT_EQ(find_with("tool", {a}, {}), std::nullopt);
}

TEST_F(SearchTest, FindAddsSearchDirsAsSecondList) {
  make_executable(home() / ".local/bin/tool");
  // With no folders given, the hit can only come from the search_dirs list that find adds.
  EXPECT_EQ(find("tool", {}), home() / ".local/bin/tool");
}

TEST_F(SearchTest, EmptyDirectoryNeverMeansCurrentDirectory) {
  const fs::path work = home() / "work";
  make_executable(work / "tool");
  CwdGuard cwd(work);
  // An empty path joined with "tool" is just "tool", which would resolve to the program in work.
  EXPECT_EQ(find_with("tool", {Path()}, {}), std::nullopt);
}

TEST_F(SearchTest, ResolveBinaryPrefersConfiguredCommand) {
  const fs::path dir = home() / "tools";
  make_executable(dir / "agent");

  struct Case {
    std::optional<std::string> configured;
    std::vector<Path> dirs;
    std::string expected;
  };
  // The same program is installed throughout, so the configured value and the folder list alone
  // decide each result. In the last case the bare name comes back because the folders searched
  // hold no "agent".
  const std::vector<Case> cases = {
      {"/nowhere/agent", {dir}, "/nowhere/agent"},  // used unchecked
      {"my-agent", {dir}, "my-agent"},
      {"claude", {dir}, (dir / "agent").string()},  // the old default means "search"
      {"", {dir}, (dir / "agent").string()},
      {std::nullopt, {dir}, (dir / "agent").string()},
      {std::nullopt, {}, "agent"},  // not found: the platform's PATH search applies
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_binary("agent", c.configured, c.dirs), c.expected) << c.configured.value_or("<none>");
  }
}

TEST_F(SearchTest, AugmentedPathWithoutPathHoldsOnlyExtraFolders) {
  const std::string expected = (home() / ".local/bin").string() + ":" +
                               (home() / ".npm-global/bin").string() + ":" + (home() / "bin").string() +
                               ":/opt/homebrew/bin:/usr/local/bin";
  EXPECT_EQ(augmented_path_led_by(std::nullopt), expected);
  home_.set_env("PATH", "");
  // An empty PATH splits into one empty entry, which is skipped, so the result equals that of an
  // unset PATH.
  EXPECT_EQ(augmented_path_led_by(std::nullopt), expected);
}

TEST_F(SearchTest, AugmentedPathPutsLeadingDirectoryFirstOnce) {
  home_.set_env("PATH", "/usr/bin:/lead:/bin:/usr/bin::/usr/local/bin");
  const std::string extra = (home() / ".local/bin").string() + ":" + (home() / ".npm-global/bin").string() +
                            ":" + (home() / "bin").string();
  // /lead moves from second place to the front, the empty entry goes, and the repeated /usr/bin
  // stays. /usr/local/bin keeps its inherited place and is not added again after
  // /opt/homebrew/bin.
  EXPECT_EQ(augmented_path_led_by(Path("/lead")),
            "/lead:/usr/bin:/bin:/usr/bin:/usr/local/bin:" + extra + ":/opt/homebrew/bin");
}

TEST_F(SearchTest, AugmentedPathKeepsInheritedValueWhenAnEntryHoldsTheSeparator) {
  home_.set_env("PATH", "/usr/bin:/bin");
  // Neither the leading folder nor the extra ones are added: the inherited text comes back
  // unchanged.
  EXPECT_EQ(augmented_path_led_by(Path("/odd:dir")), "/usr/bin:/bin");
}

TEST_F(SearchTest, FindInPathUsesLeadingDirectoryAndPath) {
  const fs::path lead = home() / "lead", other = home() / "other";
  make_executable(lead / "tool");
  make_executable(other / "tool");
  make_executable(other / "only-here");
  home_.set_env("PATH", other.string());

  // Both folders hold the tool, so this result shows that the leading one is tried before PATH.
  EXPECT_EQ(find_in_path("tool", lead), lead / "tool");
  EXPECT_EQ(find_in_path("tool", std::nullopt), other / "tool");
  // The leading folder lacks this program, and the search goes on to the PATH entries.
  EXPECT_EQ(find_in_path("only-here", lead), other / "only-here");
  EXPECT_EQ(find_in_path("absent", lead), std::nullopt);
}

TEST_F(SearchTest, FindInPathIgnoresEmptyEntries) {
  const fs::path work = home() / "work";
  make_executable(work / "tool");
  CwdGuard cwd(work);
  // The colons at both ends give an empty entry before and after /nonexistent.
  home_.set_env("PATH", ":/nonexistent:");
  EXPECT_EQ(find_in_path("tool", std::nullopt), std::nullopt);
  home_.set_env("PATH", std::nullopt);
  // With PATH unset the extra folders are still searched, but work is not one of them.
  EXPECT_EQ(find_in_path("tool", std::nullopt), std::nullopt);
}

TEST(PathValue, SplitsLikeThePlatform) {
  // An empty value gives one empty entry, not an empty list.
  EXPECT_EQ(split_path_value(""), std::vector<Path>{Path()});
  EXPECT_EQ(split_path_value("a::b:"), (std::vector<Path>{"a", "", "b", ""}));
}

TEST(DirFromEnv, UsesValueAsGivenWhenNotEmpty) {
  testing::TempHome home;
  home.set_env("QV_TEST_DIR", " /x ");
  // The spaces are part of the path: the value is not trimmed.
  EXPECT_EQ(dir_from_env("QV_TEST_DIR", "/default"), Path(" /x "));
  home.set_env("QV_TEST_DIR", "");
  EXPECT_EQ(dir_from_env("QV_TEST_DIR", "/default"), Path("/default"));
  // Unset and empty are separate cases for getenv, a null pointer and an empty string, and both
  // must give the default.
  home.set_env("QV_TEST_DIR", std::nullopt);
  EXPECT_EQ(dir_from_env("QV_TEST_DIR", "/default"), Path("/default"));
}

}  // namespace
}  // namespace quorval::binpath

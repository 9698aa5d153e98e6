/*
 * Checks the path rules that decide whether two strings name one directory, whether a path is a
 * gateway scratch directory, whether a path can serve as a worktree, and whether a request fits a
 * running workspace. The first three share a temporary home in which a folder, a link to it and a
 * plain file are made before each test. The last compares plain strings, so it needs no fixture.
 * Tables pair each input with its expected answer, and a failure prints the row's input.
 */
#include "daemon/runtime_env/directory_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::runtime_env {
namespace {

namespace fs = std::filesystem;

class DirectoryRules : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_ / "sub");
    fs::create_symlink(repo_, link_);
    test_files::write_file(file_, "x");
  }
  // Must stay the first field: members are initialised in declaration order, and the three paths
  // below are built from it.
  quorval::testing::TempHome home_;
  fs::path repo_ = home_.home() / "repo";
  fs::path link_ = home_.home() / "link";
  fs::path file_ = home_.home() / "file.txt";
};

TEST_F(DirectoryRules, SameDirectoryComparesCanonicalPathsThenComponents) {
  const std::string repo = repo_.string();
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {repo, repo, true},
      {repo, link_.string(), true},                       // a link to it
      {repo + "//", repo, true},                          // trailing separators
      {repo + "/sub/..", repo, true},                     // ".." of existing folders resolves
      {repo + "/./sub", link_.string() + "/sub/", true},  // inner "." and a link
      {repo + "/sub", repo, false},
      {"/nowhere/x", "/nowhere/x/", true},  // missing: by components
      {"/nowhere//x/./y", "/nowhere/x/y", true},
      {"/nowhere/x/../y", "/nowhere/y", false},  // a missing ".." is not resolved
      {repo, "/nowhere" + repo, false},          // one side missing: compared as given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_directory(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // Swapping the arguments must not change the answer, so the row with one missing side is tried
    // both ways round.
    EXPECT_EQ(same_directory(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(DirectoryRules, GatewayScratchDirectoryNeedsTheExactNameDirectlyUnderATempDirectory) {
  const std::string temp = fs::temp_directory_path().string();  // TMPDIR inside the test's home
  // If the temp directory were /tmp itself, the rows built from temp would repeat the /tmp rows
  // and no longer show that both places count.
  ASSERT_NE(temp, "/tmp");
  struct Case {
    std::string path;
    bool scratch;
  };
  // The name must end in exactly eight hexadecimal digits, in either case. Doubled slashes, a "."
  // part and a trailing slash do not matter.
  const std::vector<Case> cases{
      {"/tmp/keshd-gateway-0a1B2c3D", true},
      {"/tmp/keshd-gateway-deadbeef/", true},
      {"//tmp/./keshd-gateway-DEADBEEF", true},
      {temp + "/keshd-gateway-01234567", true},
      {temp + "//keshd-gateway-abcdef01/", true},
      {"/tmp/keshd-gateway-0a1b2c3d4", false},  // a ninth digit
      {"/tmp/keshd-gateway-0a1b2c3", false},    // seven
      {"/tmp/keshd-gateway-0a1b2c3g", false},   // not hexadecimal
      {"/tmp/quorval-gateway-0a1b2c3d", false},
      {"/tmp/x/keshd-gateway-0a1b2c3d", false},  // one level too deep
      {"/var/tmp/keshd-gateway-0a1b2c3d", false},
      {"keshd-gateway-0a1b2c3d", false},
      {"/tmp", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_daemon_gateway_scratch_directory(c.path), c.scratch) << c.path;
}

TEST_F(DirectoryRules, PathBearingWorktreeIsTheTrimmedExistingDirectory) {
  EXPECT_EQ(path_bearing_worktree("  " + repo_.string() + "\t\n"), repo_.string());
  // The link comes back as the link: the result is the trimmed input, not the canonical path.
  EXPECT_EQ(path_bearing_worktree(link_.string()), link_.string());
  for (const std::string& bad :
       {file_.string(), (home_.home() / "missing").string(), std::string("   "), std::string()}) {
    EXPECT_EQ(path_bearing_worktree(bad), std::unexpected(std::string("WORKSPACE_PATH_UNAVAILABLE"))) << bad;
  }
}

TEST(SameRuntimeWorkspace, EqualIdsOrTheSameWorktreeWithAnEmptyId) {
  struct Case {
    std::string running_tree, running_id, requested_tree, requested_id;
    bool same;
  };
  // Equal ids decide first, even when both are empty, so "/a" and "/b" without ids match. If just
  // one id is empty the worktrees decide; two different ids never match, even on the same
  // worktree.
  const std::vector<Case> cases{
      {"/a", "", "/b", "", true},    {"", "", "", "", true},       {"/a", "w1", "/b", "w1", true},
      {"/a", "", "/a", "w1", true},  {"/a", "w1", "/a", "", true}, {"/a", "w1", "/a", "w2", false},
      {"/a", "", "/b", "w1", false}, {"", "", "", "w1", false},  // an empty running worktree matches nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_runtime_workspace(c.running_tree, c.running_id, c.requested_tree, c.requested_id), c.same)
        << c.running_tree << "|" << c.running_id << "|" << c.requested_tree << "|" << c.requested_id;
  }
}

}  // namespace
}  // namespace keshd::daemon::runtime_env

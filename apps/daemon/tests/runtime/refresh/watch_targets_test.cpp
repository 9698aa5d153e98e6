/*
 * Checks the rules that turn workspaces into watched folders and changed paths into refresh kinds,
 * without running a watcher. The registry holds one folder per workspace id; classification takes
 * a list of such workspaces, a changed path and an optional home, and yields one change for each
 * workspace concerned. The debounce decides by id, kind and time whether a change may be recorded,
 * and gets its times as arguments, so nothing sleeps. Made-up paths serve where only the spelling
 * matters, and a temporary home where links or existing folders do.
 */
#include "runtime/refresh/watch_targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace fs = std::filesystem;
using Kind = RefreshChangeKind;
using keshd::testing::run_awaitable;

WatchedWorkspace ws(std::string id, fs::path path) {
  return WatchedWorkspace::create(std::move(id), std::move(path), std::nullopt);
}

TEST(WorkspaceRuntimeId, IsUnpaddedUrlSafeBase64OfThePath) {
  // Seven bytes make two groups of three with one left over, so 8 + 2 = 10 characters; padded
  // Base64 would add "==".
  EXPECT_EQ(workspace_runtime_id("/tmp/ws"), "L3RtcC93cw");
}

TEST(WatchedWorkspaceCreate, TrimsTheTeamAndDropsABlankOne) {
  EXPECT_EQ(WatchedWorkspace::create("w", "/w", "  t1 ").team_id, std::optional<std::string>("t1"));
  EXPECT_EQ(WatchedWorkspace::create("w", "/w", "   ").team_id, std::nullopt);
  EXPECT_EQ(WatchedWorkspace::create("w", "/w", std::nullopt).team_id, std::nullopt);
}

TEST(RefreshWatchRegistry, OneFolderPerIdAndTeamSnapshotsMatchExactly) {
  RefreshWatchRegistry registry({ws("a", "/one"), ws("b", "/two")});
  int rings = 0;
  registry.set_wakeup([&rings] { ++rings; });
  // Id "a" is already registered, so /three replaces /one instead of joining it; the upsert still
  // rings the wakeup, as does the one for the new id "c".
  run_awaitable(registry.upsert_workspace(WatchedWorkspace::create("a", "/three", "t1")));
  run_awaitable(registry.upsert_workspace(WatchedWorkspace::create("c", "/four", "  ")));
  EXPECT_EQ(rings, 2);

  std::vector<WatchedWorkspace> all = run_awaitable(registry.snapshot());
  std::vector<fs::path> paths;
  for (const WatchedWorkspace& w : all)
    paths.push_back(w.workspace_path);
  // The snapshot comes back in path order; id order would put /three first.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/four", "/three", "/two"}));

  std::vector<WatchedWorkspace> team = run_awaitable(registry.snapshot_for_team("t1"));
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].workspace_id, "a");
  // The query is taken literally: "" does not find b and c, which have no team, and "t1 " is not
  // trimmed to find a.
  EXPECT_TRUE(run_awaitable(registry.snapshot_for_team("")).empty());
  EXPECT_TRUE(run_awaitable(registry.snapshot_for_team("t1 ")).empty());
}

class Classify : public ::testing::Test {
 protected:
  quorval::testing::TempHome env_;
};

TEST_F(Classify, EachPlaceGivesItsKind) {
  const std::vector<WatchedWorkspace> workspaces{ws("w", "/w")};
  const std::optional<fs::path> home = fs::path("/h");
  struct Case {
    fs::path changed;
    std::optional<Kind> kind;
  };
  // Whole path components are compared, so skillsx is not skills, and the skills folder itself
  // counts as well as what lies below it. Of the two .quorval files only quorval.json has a kind.
  const std::vector<Case> cases{
      {"/w/.quorval/quorval.json", Kind::QuorvalConfig},
      {"/w/.quorval/other.json", std::nullopt},
      {"/w/quorval-team/.mcp/server.json", Kind::Mcp},
      {"/w/quorval-team/_secrets/k.enc.json", Kind::EnvVars},
      {"/w/palvenor/_secrets/k.enc.json", Kind::EnvVars},
      {"/w/.claude/skills/a/SKILL.md", Kind::Skills},
      {"/w/.claude/skills", Kind::Skills},
      {"/w/.agents/skills/a/SKILL.md", Kind::Skills},
      {"/w/quorval-team/skills/a/SKILL.md", Kind::Skills},
      {"/w/.claude/skillsx/a", std::nullopt},
      {"/w/src/main.c", std::nullopt},
      {"/h/.agents/skills/a/SKILL.md", Kind::Skills},
      {"/h/.claude/other", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<ClassifiedChange> changes = classify_change_path(c.changed, workspaces, home);
    if (!c.kind) {
      EXPECT_TRUE(changes.empty()) << c.changed;
      continue;
    }
    ASSERT_EQ(changes.size(), 1u) << c.changed;
    EXPECT_EQ(changes[0], (ClassifiedChange{"w", "/w", *c.kind})) << c.changed;
  }
}

TEST_F(Classify, GlobalSkillsConcernEveryWorkspaceAndNestedFoldersBoth) {
  const std::vector<WatchedWorkspace> three{ws("a", "/a"), ws("b", "/b"), ws("c", "/c")};
  // A change under the home's skills yields one entry per workspace; with no home given, the same
  // path concerns none of them.
  EXPECT_EQ(classify_change_path("/h/.claude/skills/s/SKILL.md", three, fs::path("/h")).size(), 3u);
  EXPECT_TRUE(classify_change_path("/h/.claude/skills/s/SKILL.md", three, std::nullopt).empty());

  const std::vector<WatchedWorkspace> nested{ws("outer", "/o"), ws("inner", "/o/.claude/skills/in")};
  // The path lies under the skills folder of /o and also under that of the inner workspace, so
  // both get a change, in the order of the list.
  const auto changes = classify_change_path("/o/.claude/skills/in/.claude/skills/x", nested, std::nullopt);
  EXPECT_EQ(changes, (std::vector<ClassifiedChange>{{"outer", "/o", Kind::Skills},
                                                    {"inner", "/o/.claude/skills/in", Kind::Skills}}));
}

TEST_F(Classify, TheRealPathOfATeamLinkCountsAsItsSkills) {
  const fs::path root = env_.home() / "ws";
  const fs::path team = env_.home() / "team";
  fs::create_directories(team / "skills");
  fs::create_directories(root);
  fs::create_directory_symlink(team, root / "quorval-team");
  EXPECT_EQ(team_link_child_paths(root),
            (std::vector<fs::path>{root / "quorval-team" / "skills", fs::canonical(team / "skills")}));
  // The real path does not begin with the workspace root, so it can match only through the
  // resolved link.
  const auto changes = classify_change_path(fs::canonical(team / "skills") / "s" / "SKILL.md",
                                            std::vector{ws("w", root)}, std::nullopt);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, Kind::Skills);
}

TEST(RefreshDebounce, LetsOneThroughPerWindowFromTheLastOneLetThrough) {
  using namespace std::chrono_literals;
  RefreshDebounce debounce;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  int passed = 0;
  // The ten calls cover 0 to 180 ms; the first passes and the other nine fall inside its window.
  for (int i = 0; i < 10; ++i)
    passed += debounce.recordable("w", Kind::Skills, start + i * 20ms) ? 1 : 0;
  EXPECT_EQ(passed, 1);
  EXPECT_TRUE(debounce.recordable("w", Kind::Mcp, start + 10ms));
  EXPECT_TRUE(debounce.recordable("v", Kind::Skills, start + 10ms));
  EXPECT_FALSE(debounce.recordable("w", Kind::Skills, start - 5s));  // a clock going back counts as zero
  // 300 ms passes and opens a new window: 500 ms is 200 ms later and is refused, 550 ms is 250 ms
  // later and passes. Had the refusal restarted the window, 550 ms would come just 50 ms after it
  // and be refused too.
  EXPECT_TRUE(debounce.recordable("w", Kind::Skills, start + 300ms));
  EXPECT_FALSE(debounce.recordable("w", Kind::Skills, start + 500ms));
  EXPECT_TRUE(debounce.recordable("w", Kind::Skills, start + 550ms));
}

TEST_F(Classify, DesiredTargetsAreTheExistingFolders) {
  const fs::path root = env_.home() / "ws";
  fs::create_directories(root / ".quorval");
  fs::create_directories(root / ".claude" / "skills");
  fs::create_directories(root / "palvenor" / "_secrets");
  fs::create_directories(env_.home() / ".agents" / "skills");
  // A file where a folder belongs is not watched.
  fs::create_directories(root / ".agents");
  test_files::write_file(root / ".agents" / "skills", "not a folder");

  // Candidates that are not on disk, such as quorval-team, are left out. The .quorval folder is
  // watched without its subfolders, skills and secrets with theirs.
  const WatchMap targets = desired_watch_targets(std::vector{ws("w", root)}, env_.home());
  EXPECT_EQ(targets, (WatchMap{{root / ".quorval", WatchMode::NonRecursive},
                               {root / ".claude" / "skills", WatchMode::Recursive},
                               {root / "palvenor" / "_secrets", WatchMode::Recursive},
                               {env_.home() / ".agents" / "skills", WatchMode::Recursive}}));
}

}  // namespace
}  // namespace keshd::runtime::refresh

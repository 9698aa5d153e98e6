// The watch task over real folders: files written, created and removed,
// folders removed and created late, with the coordinator's pending states
// as the only observation. Each wait has a deadline; nothing is timed.

#include "runtime/refresh/watchers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <set>

#include "fakes/files.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = RefreshChangeKind;
using test_files::write_file;

class Watchers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.home() / "ws";
    fs::create_directories(root_ / ".claude" / "skills" / "one");
    write_file(root_ / ".claude" / "skills" / "one" / "SKILL.md", "# one\n");
    fs::create_directories(root_ / ".quorval");
  }

  void start(std::vector<WatchedWorkspace> initial) {
    registry_ = start_refresh_watchers_for(io_.get_executor(), coordinator_, env_.home(), std::move(initial));
    io_.poll();  // the first reconcile arms the folders
  }

  std::set<Kind> kinds_of(const std::string& id) {
    auto states = keshd::testing::spawn(io_, coordinator_->pending_workspace_states());
    keshd::testing::drive_until(io_, [&] { return states->done(); });
    for (const WorkspaceRefreshState& state : states->value())
      if (state.workspace_id == id) {
        EXPECT_TRUE(state.sources == std::set<RefreshSource>{RefreshSource::Watcher});
        return state.change_kinds;
      }
    return {};
  }

  // Runs the task until `id` has `kind` pending; `touch` (when given) is
  // repeated meanwhile, for folders armed at a moment the test cannot see.
  bool wait_for(const std::string& id, Kind kind, const std::function<void()>& touch = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (touch) touch();
      keshd::testing::drive_until(
          io_, [] { return false; }, std::chrono::milliseconds(50));
      if (kinds_of(id).contains(kind)) return true;
    }
    return false;
  }

  // Writes the configuration file and waits for its change: every path
  // queued before it has been handled by then.
  void settle(const std::string& id) {
    write_file(root_ / ".quorval" / "quorval.json", "{}");
    ASSERT_TRUE(wait_for(id, Kind::QuorvalConfig));
  }

  WatchedWorkspace workspace(std::string id = "w") {
    return WatchedWorkspace::create(std::move(id), root_, "team");
  }

  quorval::testing::TempHome env_;
  fs::path root_;
  std::shared_ptr<RuntimeRefreshCoordinator> coordinator_ = RuntimeRefreshCoordinator::create();
  asio::io_context io_;
  std::shared_ptr<RefreshWatchRegistry> registry_;
};

TEST_F(Watchers, SkillEditsAreRecordedAsSkills) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& skills)> edit;
  };
  const std::vector<Case> cases{
      {"changed", [](const fs::path& s) { write_file(s / "one" / "SKILL.md", "# changed\n"); }},
      {"created", [](const fs::path& s) { write_file(s / "one" / "extra.md", "new\n"); }},
      {"removed", [](const fs::path& s) { fs::remove(s / "one" / "SKILL.md"); }},
      {"folder removed", [](const fs::path& s) { fs::remove_all(s); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a folder and under an id of its own, prepared before it
    // is watched, so no earlier event or debounce window carries over.
    const std::string id = "w" + std::to_string(n++);
    const fs::path root = env_.home() / id;
    fs::create_directories(root / ".claude" / "skills" / "one");
    write_file(root / ".claude" / "skills" / "one" / "SKILL.md", "# one\n");
    WatchedWorkspace watched = WatchedWorkspace::create(id, root, std::nullopt);
    if (!registry_) {
      start({watched});
    } else {
      asio::awaitable<void> upserted = registry_->upsert_workspace(watched);
      auto done = keshd::testing::spawn(io_, std::move(upserted));
      keshd::testing::drive_until(io_, [&] { return done->done(); });
      io_.poll();
    }
    EXPECT_TRUE(kinds_of(id).empty());
    c.edit(root / ".claude" / "skills");
    EXPECT_TRUE(wait_for(id, Kind::Skills));
  }
}

TEST_F(Watchers, SecretsConfigAndOtherFilesOfTheMetaFolder) {
  fs::create_directories(root_ / "palvenor" / "_secrets");
  start({workspace()});
  write_file(root_ / ".quorval" / "notes.txt", "ignored");
  write_file(root_ / "palvenor" / "_secrets" / "k.enc.json", "{}");
  ASSERT_TRUE(wait_for("w", Kind::EnvVars));
  settle("w");
  EXPECT_EQ(kinds_of("w"), (std::set<Kind>{Kind::EnvVars, Kind::QuorvalConfig}));
}

TEST_F(Watchers, GlobalSkillsReachEveryWorkspace) {
  fs::create_directories(env_.home() / ".agents" / "skills");
  const fs::path other = env_.home() / "other";
  fs::create_directories(other);
  start({workspace("a"), WatchedWorkspace::create("b", other, std::nullopt)});
  write_file(env_.home() / ".agents" / "skills" / "SKILL.md", "# global\n");
  EXPECT_TRUE(wait_for("a", Kind::Skills));
  EXPECT_TRUE(wait_for("b", Kind::Skills));
}

TEST_F(Watchers, ASuppressedChangeIsNotRecorded) {
  start({workspace()});
  const std::vector<Kind> kinds{Kind::Skills};
  coordinator_->suppress_workspace_watch("w", kinds, std::chrono::minutes(1));
  write_file(root_ / ".claude" / "skills" / "one" / "SKILL.md", "# changed\n");
  settle("w");
  EXPECT_EQ(kinds_of("w"), (std::set<Kind>{Kind::QuorvalConfig}));
}

TEST_F(Watchers, SuppressingByFolderCoversTheDerivedId) {
  const std::string id = workspace_runtime_id(root_);
  start({WatchedWorkspace::create(id, root_, std::nullopt)});
  const std::vector<Kind> kinds{Kind::Skills};
  suppress_for_workspace_path(*coordinator_, root_, kinds, std::chrono::minutes(1));
  write_file(root_ / ".claude" / "skills" / "one" / "SKILL.md", "# changed\n");
  settle(id);
  EXPECT_EQ(kinds_of(id), (std::set<Kind>{Kind::QuorvalConfig}));
}

TEST_F(Watchers, AFifoAndALinkLoopInTheTreeAreHarmless) {
  const fs::path skills = root_ / ".claude" / "skills";
  ASSERT_EQ(::mkfifo((skills / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(skills, skills / "one" / "loop");
  fs::create_symlink("/nonexistent", skills / "dangling");
  start({workspace()});
  write_file(skills / "one" / "SKILL.md", "# changed\n");
  EXPECT_TRUE(wait_for("w", Kind::Skills));
}

TEST_F(Watchers, AFolderCreatedAfterStartIsWatchedFromTheNextReconcile) {
  start({workspace()});
  const fs::path late = root_ / ".agents" / "skills";
  fs::create_directories(late);
  EXPECT_TRUE(wait_for("w", Kind::Skills, [&] { write_file(late / "SKILL.md", "# late\n"); }));
}

TEST_F(Watchers, FoldersCreatedInsideAWatchedTreeAreWatched) {
  start({workspace()});
  const fs::path deep = root_ / ".claude" / "skills" / "two" / "nested";
  fs::create_directories(deep);
  // The creation itself is a change; wait it out under its own debounce by
  // clearing it, then edit inside the new folder.
  ASSERT_TRUE(wait_for("w", Kind::Skills));
  auto cleared = keshd::testing::spawn(io_, coordinator_->clear_change_kind("w", Kind::Skills));
  keshd::testing::drive_until(io_, [&] { return cleared->done(); });
  EXPECT_TRUE(wait_for("w", Kind::Skills, [&] { write_file(deep / "SKILL.md", "# deep\n"); }));
}

}  // namespace
}  // namespace keshd::runtime::refresh

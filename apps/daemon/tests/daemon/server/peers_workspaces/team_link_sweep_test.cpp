// The start's team-link sweep over the cloud's workspaces of the team, with
// real folders on disk and a fake cloud.

#include "daemon/server/peers_workspaces/team_link_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/global_team_store.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::peers_workspaces {
namespace {

namespace fs = std::filesystem;
using backend::BackendError;
using backend::records::WorkspaceRow;
using keshd::testing::FakeBackend;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;

// Every test gets its own home folder and fake cloud, with team t1 set. layout_ is built from
// home_ and so has to be declared after it.
class TeamLinkSweep : public ::testing::Test {
 protected:
  void SetUp() override { cloud_->team = "t1"; }
  static WorkspaceRow row(std::string id, std::optional<std::string> path, bool archived = false) {
    return WorkspaceRow{std::move(id), "t1", std::move(path), "agent-1", archived};
  }
  void sweep() { run_awaitable(sync_team_shared_dirs_for_known_workspaces(layout_, *cloud_)); }
  // Compares the link's stored target, so the target need not exist. With the error_code overload
  // a missing link, or something that is no link, gives an empty path and thus false instead of an
  // exception.
  bool linked(const fs::path& workspace) const {
    std::error_code error;
    return fs::read_symlink(workspace / "team-knowledge", error) ==
           config::global_team_store::sync_content_root(layout_, "t1") / "knowledge";
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
};

TEST_F(TeamLinkSweep, LinksEveryExistingLinkableWorkspaceOfTheTeam) {
  LogCapture logs;
  const fs::path a = home_.home() / "a";
  const fs::path archived = home_.home() / "old";
  const fs::path inside_home = home_.keshd_home() / "inner";
  const fs::path app = layout_.team_apps_dir("t1") / "app";
  const fs::path file = home_.home() / "plain-file";
  for (const fs::path& dir : {a, archived, inside_home, app})
    fs::create_directories(dir);
  // This link points somewhere other than the team's content on purpose: if the sweep touched the
  // app folder, the changed target would show it.
  fs::create_directory_symlink(home_.home(), app / "team-knowledge");
  test_files::write_file(file, "x");

  // The path is padded with spaces, and the link is still expected in the trimmed folder.
  cloud_->add_row(row("w-a", " " + a.string() + " "));
  cloud_->add_row(row("w-old", archived.string(), true));
  cloud_->add_row(row("w-none", std::nullopt));
  cloud_->add_row(row("w-blank", "  "));
  // The folder is never created, and the sweep must not create it either; the check on "gone"
  // below depends on that.
  cloud_->add_row(row("w-gone", (home_.home() / "gone").string()));
  // This path exists but is no folder, so a test for existence alone would not be enough to skip
  // it.
  cloud_->add_row(row("w-file", file.string()));
  cloud_->add_row(row("w-home", inside_home.string()));
  cloud_->add_row(row("w-app", app.string()));
  sweep();

  EXPECT_TRUE(linked(a));
  EXPECT_TRUE(linked(archived));  // the sweep does not look at the archive flag
  // The folder was created empty, so even a single link placed in it would fail this check.
  EXPECT_TRUE(fs::is_empty(inside_home));
  EXPECT_FALSE(fs::exists(home_.home() / "gone"));
  EXPECT_EQ(test_files::read_file(file), "x");
  // App folders lie in the daemon home, which is no workspace: left as they are.
  EXPECT_EQ(fs::read_symlink(app / "team-knowledge"), home_.home());
  // Only the two kept rows reached the linking at all.
  EXPECT_EQ(logs.count("team link: "), 2);
  // One listing serves the whole sweep; there is no further call per workspace.
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"get_workspaces_by_team:t1"});
}

TEST_F(TeamLinkSweep, ABlankTeamAsksNothing) {
  cloud_->team = "  ";
  sweep();
  EXPECT_TRUE(cloud_->calls().empty());
  // With a blank team the sweep also leaves the disk alone: not even the teams folder appears.
  EXPECT_FALSE(fs::exists(layout_.teams_dir()));
}

TEST_F(TeamLinkSweep, ACloudFailureIsLoggedAndTheStartGoesOn) {
  LogCapture logs;
  // The padded id has to be trimmed before use: both the recorded call and the log line show plain
  // t1.
  cloud_->team = " t1 ";
  cloud_->fail_team_listing = BackendError::not_found("boom");
  // The failure must stay inside the sweep, which returns normally and leaves only a debug line.
  sweep();
  EXPECT_EQ(logs.count("debug team-link sweep: get_workspaces_by_team failed: " +
                       BackendError::not_found("boom").message() + " team_id=t1"),
            1);
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"get_workspaces_by_team:t1"});
}

}  // namespace
}  // namespace keshd::daemon::server::peers_workspaces

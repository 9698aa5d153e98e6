/*
 * Exercises two one-shot start-up steps, the backend prewarm that goes through the shared runtime
 * manager and the registration of watched workspaces. The prewarm tests share a fixture whose fake
 * backend logs its calls as strings, so arguments and order are read back from that log. The
 * registration test needs no manager, because the upsert is a callable handed in by the test.
 */
#include "daemon/server/periodic/startup_once.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/run_awaitable.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::daemon::server::periodic {
namespace {

namespace asio = boost::asio;

class StartupPrewarm : public ::testing::Test {
 protected:
  StartupPrewarm() {
    auto fake = std::make_unique<keshd::testing::FakeAgentBackend>();
    // The pointer is taken before ownership moves into the manager, so it may be used only while
    // manager_ keeps the backend alive.
    fake_ = fake.get();
    manager_ = std::make_shared<runtime::SharedRuntimeManager>(std::make_unique<runtime::RuntimeManager>(
        Layout(home_.keshd_home()), runtime::default_launch_configs(), nullptr, std::move(fake)));
  }
  // Declared first because the constructor builds the layout from it, and so that it is destroyed
  // after the manager.
  quorval::testing::TempHome home_;
  keshd::testing::FakeAgentBackend* fake_ = nullptr;
  std::shared_ptr<runtime::SharedRuntimeManager> manager_;
};

TEST_F(StartupPrewarm, NoEntryPrewarmsTheBackendWithoutWorkspace) {
  keshd::testing::run_awaitable(run_startup_prewarm(manager_, {}));
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"prewarm"});
  EXPECT_FALSE(manager_->is_locked());
}

TEST_F(StartupPrewarm, EntriesPrewarmInOrderWithTheirValuesUnchanged) {
  std::vector<StartupPrewarmEntry> entries{
      {.worktree = "/w/a", .workspace_id = "ws-a", .env = {{"A", "1"}}, .force_env_override = true},
      {.worktree = "/w/b", .workspace_id = "ws-b", .env = {}, .force_env_override = false}};
  keshd::testing::run_awaitable(run_startup_prewarm(manager_, std::move(entries)));
  ASSERT_EQ(fake_->calls.size(), 2u);
  EXPECT_TRUE(fake_->calls[0].starts_with("prewarm_workspace:workspace:ws-a;")) << fake_->calls[0];
  // The tail holds the env key, the override flag and the worktree, so the first entry ends in A,
  // true and /w/a.
  EXPECT_TRUE(fake_->calls[0].ends_with(";A;true;/w/a")) << fake_->calls[0];
  EXPECT_TRUE(fake_->calls[1].starts_with("prewarm_workspace:workspace:ws-b;")) << fake_->calls[1];
  EXPECT_TRUE(fake_->calls[1].ends_with(";false;/w/b")) << fake_->calls[1];
}

TEST_F(StartupPrewarm, WaitsForTheManagersLock) {
  asio::io_context io;
  auto held = manager_->try_lock();
  ASSERT_TRUE(held);
  auto task = keshd::testing::spawn(io, run_startup_prewarm(manager_, {}));
  // The predicate is never true, so the loop runs for the 30 ms limit; an empty call log
  // afterwards shows the task is blocked on the lock.
  keshd::testing::drive_until(
      io, [] { return false; }, std::chrono::milliseconds(30));
  EXPECT_TRUE(fake_->calls.empty());
  // The lock must go before the next drive, since the task cannot finish while it is held.
  held.reset();
  keshd::testing::drive(io, task);
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"prewarm"});
}

TEST(WatchRegistration, EveryListedWorkspaceUnderTheTeamInOrder) {
  std::vector<std::string> upserts;
  UpsertWatch upsert = [&upserts](peers_workspaces::WatchedWorkspace watched) -> asio::awaitable<void> {
    upserts.push_back(watched.workspace_id + " " + watched.workspace_path.string() + " " +
                      watched.team_id.value_or(""));
    co_return;
  };
  std::vector<kesh::WorkspaceInfo> list{{.workspace_id = "w1", .path = "/a", .display_name = "a"},
                                        {.workspace_id = "w2", .path = "/b", .display_name = "b"}};
  keshd::testing::run_awaitable(register_watched_workspaces(upsert, list, "t1"));
  EXPECT_EQ(upserts, (std::vector<std::string>{"w1 /a t1", "w2 /b t1"}));
}

}  // namespace
}  // namespace keshd::daemon::server::periodic

// The server's managed model resolver as the start services hand it to the
// execution-context assembler: every spawn environment assembled through
// assembler_of carries the team's managed provider with the daemon's AI
// proxy base, over the in-memory cloud and a real workspace folder.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/interface_records.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/runtime_env/resolver_source.hpp"
#include "daemon/server/wiring/start_services.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/managed_llm/resolver.hpp"

namespace keshd::daemon::server::wiring {
namespace {

namespace fs = std::filesystem;
using backend::records::WorkspaceRow;

// Holds what is needed to assemble one spawn environment: an in-memory cloud with one team and one
// workspace row, a config that names the same team and actor, and a real folder for the row to
// point at. The tests differ in the managed source they pass to assemble_with.
class ManagedLlmWiringTest : public ::testing::Test {
 protected:
  ManagedLlmWiringTest() : layout_(home_.keshd_home()) {
    // The folder must exist on disk, as the workspace row below names it as the path of ws-1.
    fs::create_directories(workdir_);
    cloud_->team = "team-1";
    cloud_->actor = "daemon-actor";
    cloud_->add_row(WorkspaceRow{"ws-1", "team-1", workdir_.string(), std::nullopt, false});
    config_.active_team = "team-1";
    config_.actor.id = "daemon-actor";
    backend::ManagedLlmConfig managed;
    managed.enabled = true;
    managed.base_url = "https://gateway.example";
    managed.models = {{"model-a", "Model A"}};
    // The scripted cloud offers an enabled provider in every test here, so whether a spawn gets
    // one depends on the source it is assembled with.
    cloud_->answer<backend::ManagedLlmConfig>("managed_llm_config", managed);
  }

  // Builds a fresh StartState and assembler for each call while cloud and workspace resolver stay
  // the same. Anything remembered between two calls must therefore live in those or in the source
  // passed in.
  std::expected<runtime_env::SpawnRuntimeEnv, std::string> assemble_with(
      std::shared_ptr<runtime_env::ManagedLlmSource> managed) {
    const StartState state{
        .layout = layout_,
        .config = config_,
        .runtime_manager = nullptr,
        .workspace_resolver = resolver_,
        .session_store = store_,
        .session_store_path = store_path_,
        .session_manager = session_manager_,
        .backend = cloud_,
        .actor_id = actor_id_,
        .runtime_supervisor = supervisor_,
        .managed_llm = std::move(managed),
    };
    runtime_env::ExecutionContextAssembler assembler = assembler_of(state);
    // Runs to its end before returning, so the local state and assembler outlive the coroutine
    // that uses them.
    return keshd::testing::run_awaitable(
        assembler.assemble_spawn_runtime_env_for_worktree(workdir_.string(), "ws-1"));
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  fs::path workdir_ = home_.home() / "work";
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  std::shared_ptr<workspace::resolver::WorkspaceResolver> resolver_ =
      std::make_shared<workspace::resolver::WorkspaceResolver>(Layout(home_.keshd_home()), cloud_);
  config::DaemonConfig config_;
  config::session_store::SessionStore store_;
  fs::path store_path_ = home_.keshd_home() / "runtimes.toml";
  std::unique_ptr<collab::SessionManager> session_manager_;
  std::string actor_id_ = "daemon-actor";
  std::shared_ptr<runtime::supervisor::RuntimeSupervisor> supervisor_;
};

TEST_F(ManagedLlmWiringTest, TheServersResolverGivesEverySpawnTheTeamsManagedProviderAndProxy) {
  auto resolver = std::make_shared<runtime::managed_llm::ManagedLlmResolver>(cloud_);
  // What the HTTP API sets once it listens.
  resolver->set_local_http_base("http://127.0.0.1:4100/");

  auto env = assemble_with(runtime_env::managed_llm_source_of(resolver));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->team_id, "team-1");
  ASSERT_TRUE(env->extra.contains("QUORVAL_TEAM_PROVIDER"));
  const std::string& provider = env->extra.at("QUORVAL_TEAM_PROVIDER");
  EXPECT_NE(provider.find("http://127.0.0.1:4100/v1/ai/teams/team-1"), std::string::npos) << provider;
  EXPECT_NE(provider.find("model-a"), std::string::npos) << provider;

  // The answer is cached: a second spawn within the minute asks the cloud nothing more.
  ASSERT_TRUE(assemble_with(runtime_env::managed_llm_source_of(resolver)));
  // Each assembly wraps the resolver in a new source, so a single fetch in the cloud's call log
  // shows that the cached answer belongs to the shared resolver.
  int fetches = 0;
  for (const std::string& call : cloud_->calls())
    fetches += call == "managed_llm_config:team-1" ? 1 : 0;
  EXPECT_EQ(fetches, 1);
}

TEST_F(ManagedLlmWiringTest, WithoutAResolverNoSpawnGetsAManagedProvider) {
  // A missing resolver gives a null source, not a wrapper around null, so one null check covers
  // both.
  EXPECT_EQ(runtime_env::managed_llm_source_of(nullptr), nullptr);
  auto env = assemble_with(nullptr);
  ASSERT_TRUE(env) << env.error();
  // The cloud still has the provider enabled; without a source the spawn succeeds and the variable
  // is simply left out.
  EXPECT_FALSE(env->extra.contains("QUORVAL_TEAM_PROVIDER"));
}

}  // namespace
}  // namespace keshd::daemon::server::wiring

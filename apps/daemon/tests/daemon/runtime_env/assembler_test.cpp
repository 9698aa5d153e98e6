/*
 * Checks how a request for a workspace, a parent root or a working directory becomes the execution
 * context an agent is started with, and which error text each refusal gives. Each test registers
 * workspace rows in a fake cloud, builds an assembler over a real resolver and a scripted managed
 * provider, and runs the coroutine to its end. The folders are real ones in a temporary home,
 * since the assembler looks at the disk. The provider's recorded calls show which team was used
 * and that refused requests stop before asking it. Stored bindings, gateway scratch directories
 * and the prewarm environment are covered after the plain requests.
 */
#include "daemon/runtime_env/assembler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::runtime_env {
namespace {

namespace fs = std::filesystem;
namespace team_provider = quorval::runtime_env::team_provider;
using backend::records::WorkspaceRow;
using keshd::testing::FakeBackend;
using keshd::testing::run_awaitable;
using Calls = std::vector<std::string>;

// The managed provider as the team cloud configuration service would answer.
class FakeManagedLlm final : public ManagedLlmSource {
 public:
  // Enabled by default, so a successful assembly for a team gets a managed provider unless a test
  // changes this. Its base_url differs from the proxy address below, which lets a test tell which
  // of the two reached the host.
  ManagedLlmState state = ManagedLlmState::enabled(team_provider::ManagedLlmProvider{
      .display_name = "Team", .base_url = "https://llm.example/v1", .models = {}});
  // Holds the calls that carry a team id, in order. gateway_token is not recorded, so an empty
  // list does not prove that no token was asked for.
  Calls calls;

  // The id is taken by value, so it stays valid in the coroutine's frame for as long as the
  // coroutine lives.
  boost::asio::awaitable<ManagedLlmState> resolve(std::string team_id) override {
    calls.push_back("resolve:" + team_id);
    co_return state;
  }
  std::optional<std::string> gateway_token() override { return "gw-token"; }
  std::optional<std::string> ai_proxy_base(const std::string& team_id) override {
    calls.push_back("ai_proxy_base:" + team_id);
    return "https://proxy.example/v1/ai/teams/" + team_id;
  }
};

// Rows can be added after the fixture is built, because the resolver shares cloud_ and asks it
// when a test runs. Each helper builds a fresh assembler over the same resolver and provider, so
// recorded calls add up across the assemblies of one test.
class Assembler : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_->team = "t1";
    cloud_->actor = "me";
    // A workspace path has to be an existing folder to be accepted, so these are made on disk.
    // ".worktrees/feat" belongs to the workspace's tree, "src" is a plain subfolder, and other_
    // lies outside it.
    fs::create_directories(w_ / ".worktrees/feat");
    fs::create_directories(w_ / "src");
    fs::create_directories(other_);
  }

  // The parameters put the path before the team because most tests vary only the path; the record
  // itself takes the team first. A test can pass an empty team or another agent to steer which row
  // a folder maps to.
  static WorkspaceRow row(std::string id, std::optional<std::string> path, std::string team = "t1",
                          std::optional<std::string> agent = std::nullopt) {
    return WorkspaceRow{std::move(id), std::move(team), std::move(path), std::move(agent), false};
  }
  ExecutionContextAssembler assembler(std::optional<std::string> team = "t1") {
    return ExecutionContextAssembler(Layout(home_.keshd_home()),
                                     AssemblerSettings{.actor_id = "me", .actor_name = "Me", .team_id = team},
                                     resolver_, managed_);
  }
  // The assembler is a named local so that it outlives the coroutine that run_awaitable drives on
  // it.
  ContextResult assemble(AssembleRequest request, std::optional<std::string> team = "t1") {
    ExecutionContextAssembler built = assembler(std::move(team));
    return run_awaitable(built.assemble(std::move(request)));
  }
  ContextResult stored(std::string workspace_id, fs::path dir) {
    ExecutionContextAssembler built = assembler();
    return run_awaitable(built.assemble_stored(std::move(workspace_id), std::move(dir)));
  }
  static AssembleRequest named(std::string workspace_id, std::string working_dir = "") {
    return {.workspace_id = std::move(workspace_id), .working_dir = std::move(working_dir)};
  }
  // Turns success into "<ok>", so a request that was wrongly accepted shows up as a text mismatch
  // and not as a read of a missing error.
  static std::string error_of(const ContextResult& result) { return result ? "<ok>" : result.error(); }

  // Declaration order matters: the resolver and both paths are initialized from home_, and the
  // resolver also needs cloud_.
  quorval::testing::TempHome home_;
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
  std::shared_ptr<workspace::resolver::WorkspaceResolver> resolver_ =
      std::make_shared<workspace::resolver::WorkspaceResolver>(Layout(home_.keshd_home()), cloud_);
  std::shared_ptr<FakeManagedLlm> managed_ = std::make_shared<FakeManagedLlm>();
  fs::path w_ = home_.home() / "w";
  fs::path other_ = home_.home() / "other";
};

TEST_F(Assembler, ANamedWorkspaceWithoutAWorkingDirectoryWorksInItsRoot) {
  // The blanks around the path are deliberate: the row's path is trimmed before use, and the
  // worktree below is the clean one.
  cloud_->add_row(row("w1", " " + w_.string() + " "));
  AssembleRequest request = named("w1");
  request.full_access_default = true;
  request.permission = PermissionPolicy::Default;
  auto context = assemble(request);
  ASSERT_TRUE(context) << context.error();

  EXPECT_EQ(context->worktree, w_);
  EXPECT_EQ(context->isolation, runtime::IsolationDomainKey::workspace("w1"));
  EXPECT_EQ(context->workspace, (WorkspaceIdentity{"w1", w_, "t1"}));
  EXPECT_EQ(context->spawn_env.team_id, "t1");
  EXPECT_TRUE(context->spawn_env.full_access_default);
  EXPECT_EQ(context->spawn_env.permission, PermissionPolicy::Default);
  EXPECT_EQ(context->spawn_env.snapshot.bindings.at("qv_gateway_token"), "gw-token");
  // The enabled managed provider reaches the host through the extra variables.
  ASSERT_TRUE(context->spawn_env.extra.contains("QUORVAL_TEAM_PROVIDER"));
  // The host is given the proxy address for team t1, not the provider's own base_url.
  EXPECT_NE(context->spawn_env.extra.at("QUORVAL_TEAM_PROVIDER").find("https://proxy.example/v1/ai/teams/t1"),
            std::string::npos);
  EXPECT_EQ(managed_->calls, (Calls{"resolve:t1", "ai_proxy_base:t1"}));
}

TEST_F(Assembler, ANamedWorkspaceThatCannotBeUsedHereFails) {
  cloud_->add_row(row("gone", (home_.home() / "missing").string()));
  cloud_->add_row(row("nopath", ""));
  test_files::write_file(home_.home() / "a-file", "x");
  cloud_->add_row(row("file", (home_.home() / "a-file").string()));
  // One case for each way a named workspace can be unusable: no such row, a row without a path, a
  // path that does not exist, and a path to a file. The last two share one message because only a
  // folder counts.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ghost", "workspace identity resolution failed: workspace ghost not found"},
      {"nopath", "workspace identity resolution failed: workspace nopath has no path"},
      {"gone", "workspace identity resolution failed: workspace gone points at " +
                   (home_.home() / "missing").string() + ", which is not a folder on this machine"},
      {"file", "workspace identity resolution failed: workspace file points at " +
                   (home_.home() / "a-file").string() + ", which is not a folder on this machine"},
  };
  for (const auto& [id, text] : cases)
    EXPECT_EQ(error_of(assemble(named(id))), text) << id;
  // Identity is settled first, so none of these failures reaches the managed provider.
  EXPECT_TRUE(managed_->calls.empty());
}

TEST_F(Assembler, AWorktreeNoRowClaimsIsAcceptedOnlyForANamedWorkspace) {
  // Two agents registered the same folder, so the folder maps to no workspace.
  cloud_->add_row(row("w1", w_.string(), "t1", "agent-a"));
  // Neither row belongs to the local agent "me", so nothing prefers one over the other. Naming w1
  // settles it, and the worktree below that folder is then accepted as part of w1.
  cloud_->add_row(row("w3", w_.string(), "t1", "agent-b"));
  const std::string feat = (w_ / ".worktrees/feat").string();
  auto accepted = assemble(named("w1", feat));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->worktree, w_ / ".worktrees/feat");
  EXPECT_EQ(accepted->isolation, runtime::IsolationDomainKey::workspace("w1"));

  // A plain subfolder is not part of the workspace's tree.
  const std::string src = (w_ / "src").string();
  EXPECT_EQ(error_of(assemble(named("w1", src))),
            "working directory " + src + " does not belong to resolved workspace w1");
}

TEST_F(Assembler, AFolderOutsideTheWorkspaceIsRefused) {
  cloud_->add_row(row("w1", w_.string()));
  const std::string outside = other_.string();
  // With a workspace hint, by id or by parent root, the refusal names the workspace the folder
  // does not belong to. Without one the lookup itself fails, and the text says whether the working
  // directory or the parent root was being resolved.
  const std::string refused = "working directory " + outside + " does not belong to resolved workspace w1";
  EXPECT_EQ(error_of(assemble(named("w1", outside))), refused);
  EXPECT_EQ(error_of(assemble({.parent_root = w_.string(), .working_dir = outside})), refused);
  EXPECT_EQ(
      error_of(assemble({.working_dir = outside})),
      "workspace identity resolution failed for working directory: no registered workspace owns " + outside);
  EXPECT_EQ(error_of(assemble({.parent_root = outside})),
            "workspace identity resolution failed for parent root: no registered workspace owns " + outside);
}

TEST_F(Assembler, AWorkingDirectoryOfAnotherWorkspaceIsRefused) {
  cloud_->add_row(row("w1", w_.string()));
  const std::string feat = (w_ / ".worktrees/feat").string();
  // w2 is registered at a folder inside w1's tree. The row for the folder itself wins over the
  // enclosing workspace, so a request for w1 there is refused instead of running under the wrong
  // identity.
  cloud_->add_row(row("w2", feat));
  const std::string refused =
      "working directory " + feat + " resolves to workspace w2, not hinted workspace w1";
  EXPECT_EQ(error_of(assemble(named("w1", feat))), refused);
  EXPECT_EQ(error_of(assemble({.parent_root = w_.string(), .working_dir = feat})), refused);

  // Trailing slashes do not change which folder is meant.
  auto worktree = assemble(named("w2", feat + "//"));
  ASSERT_TRUE(worktree) << worktree.error();
  EXPECT_EQ(worktree->workspace->workspace_id, "w2");
}

TEST_F(Assembler, ANamedWorkspaceSharingItsFolderWithAnotherRowIsAccepted) {
  // The same folder registered twice, once through a link; the local agent's
  // row is the one the folder maps to.
  const fs::path link = home_.home() / "w-link";
  fs::create_symlink(w_, link);
  cloud_->add_row(row("w1", w_.string(), "t1", "someone-else"));
  cloud_->add_row(row("w2", link.string(), "t1", "me"));
  // The folder maps to w2, the row of the local agent, yet w1 was named. Since both rows lead to
  // the same folder once the link is followed, this is no conflict and the named workspace is
  // kept.
  auto context = assemble(named("w1", w_.string()));
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->isolation, runtime::IsolationDomainKey::workspace("w1"));
}

TEST_F(Assembler, BlankTextsCountAsAbsent) {
  cloud_->add_row(row("w1", w_.string()));
  // Blank hints must not be looked up: taken literally, a workspace id of three spaces would fail
  // as not found. Only the working directory is left to decide here.
  auto context = assemble({.parent_root = " \t", .workspace_id = "   ", .working_dir = w_.string()});
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->workspace->workspace_id, "w1");

  // With nothing usable in the request, the agent's default workspace is the last resort, and work
  // starts in its root.
  cloud_->defaults["me"] = backend::AgentDefaults{
      .agent_id = "me", .default_agent_type = std::nullopt, .default_workspace_id = "w1"};
  auto fallback = assemble({.workspace_id = "", .working_dir = "  "});
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->worktree, w_);
  EXPECT_EQ(fallback->workspace->workspace_id, "w1");
}

TEST_F(Assembler, NothingGivenAndNoDefaultWorkspaceFails) {
  EXPECT_EQ(error_of(assemble({})),
            "no working directory: configure a default workspace in Daemon > Workspace settings");
}

TEST_F(Assembler, ResolverErrorsAreReportedWithTheirText) {
  // A failed listing is reported with the backend's own text and is not mistaken for a folder that
  // nobody owns.
  cloud_->fail_team_listing = backend::BackendError::provider("cloud_api", "boom", "down");
  EXPECT_EQ(
      error_of(assemble({.working_dir = w_.string()})),
      "workspace identity resolution failed: backend error: cloud_api provider error: Some(\"boom\"): down");
}

TEST_F(Assembler, TheTeamComesFromTheRowThenTheConfiguration) {
  // The row has an empty team, so the configured one is used, trimmed from " t-conf " to "t-conf"
  // before it reaches the provider.
  cloud_->add_row(row("w1", w_.string(), ""));
  auto configured = assemble(named("w1"), " t-conf ");
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->spawn_env.team_id, "t-conf");
  EXPECT_EQ(managed_->calls, (Calls{"resolve:t-conf", "ai_proxy_base:t-conf"}));

  managed_->calls.clear();
  // A blank configured team counts as none. The assembly still succeeds, but without a team the
  // managed provider is not asked.
  auto teamless = assemble(named("w1"), "  ");
  ASSERT_TRUE(teamless) << teamless.error();
  EXPECT_EQ(teamless->spawn_env.team_id, std::nullopt);
  EXPECT_TRUE(managed_->calls.empty());
}

TEST_F(Assembler, AFailedEnvironmentAssemblyFailsWithItsMessage) {
  cloud_->add_row(row("w1", w_.string()));
  // A personal store that cannot be opened with its key.
  test_files::write_file(home_.home() / ".quorval" / "secrets" / "personal-secrets.json.enc", "garbage");
  test_files::write_file(home_.home() / ".quorval" / "secrets" / "master.key", std::string(32, 'k'));
  const std::string error = error_of(assemble(named("w1")));
  EXPECT_TRUE(error.starts_with("assemble_runtime_env failed: ")) << error;

  ExecutionContextAssembler built = assembler();
  auto prewarm = run_awaitable(built.assemble_spawn_runtime_env_for_worktree(w_.string(), "w1"));
  ASSERT_FALSE(prewarm);
  // The prewarm call returns the bare message and assemble puts the prefix in front of it, so the
  // two texts agree only once the prefix is added here.
  EXPECT_EQ("assemble_runtime_env failed: " + prewarm.error(), error);
}

TEST_F(Assembler, TheSessionsAdapterFormHasNoDefaultsOfItsOwn) {
  cloud_->add_row(row("w1", w_.string()));
  ExecutionContextAssembler built = assembler();
  // Called through the interface, so it is the two-argument form that runs. It takes no start
  // options, and the context must come back with full access off and no permission policy.
  RuntimeExecutionContextAssembler& adapter = built;
  auto context = run_awaitable(adapter.assemble(w_.string(), std::nullopt));
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->workspace->workspace_id, "w1");
  EXPECT_FALSE(context->spawn_env.full_access_default);
  EXPECT_EQ(context->spawn_env.permission, std::nullopt);
}

// ---- stored bindings --------------------------------------------------------------

TEST_F(Assembler, AStoredWorkspaceBindingIsAssembledWithoutFullAccess) {
  cloud_->add_row(row("w1", w_.string()));
  auto context = stored("w1", w_ / ".worktrees/feat");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->worktree, w_ / ".worktrees/feat");
  EXPECT_FALSE(context->spawn_env.full_access_default);
}

// The binding id is no workspace id, so the workspace is found from the folder. Unlike the stored
// workspace binding above, a gateway binding turns full access on.
TEST_F(Assembler, AGatewayBindingInAWorkspaceDefaultsToFullAccess) {
  cloud_->add_row(row("w1", w_.string()));
  auto context = stored("gateway:discord:1", w_);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->isolation, runtime::IsolationDomainKey::workspace("w1"));
  EXPECT_TRUE(context->spawn_env.full_access_default);
}

TEST_F(Assembler, AGatewayScratchDirectoryGetsTheUnscopedContext) {
  const fs::path scratch = fs::temp_directory_path() / "keshd-gateway-0a1B2c3D";
  // If the directory were there already, the checks below that it is created, and with what mode,
  // would prove nothing.
  ASSERT_FALSE(fs::exists(scratch));
  auto context = stored("gateway:discord:1", scratch);
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(fs::is_directory(scratch));
  // The directory sits in the shared temporary folder, so only its owner may enter it.
  EXPECT_EQ(test_files::mode_of(scratch), 0700u);
  EXPECT_EQ(context->worktree, scratch);
  // No workspace owns the scratch directory, so the isolation key is made from the configured team
  // and actor instead.
  EXPECT_EQ(context->isolation, runtime::IsolationDomainKey::team_actor("t1", "me"));
  EXPECT_EQ(context->workspace, std::nullopt);
  // Not even the gateway token is bound here, although a workspace context gets it, and the spawn
  // environment names no team although one is configured.
  EXPECT_TRUE(context->spawn_env.snapshot.bindings.empty());
  EXPECT_EQ(context->spawn_env.team_id, std::nullopt);
  EXPECT_TRUE(context->spawn_env.full_access_default);
  EXPECT_EQ(context->spawn_env.permission, std::nullopt);
  EXPECT_TRUE(managed_->calls.empty());

  // Resumed again: the directory is there already and is used as it is.
  ASSERT_TRUE(stored("gateway:discord:1", scratch));
}

TEST_F(Assembler, AScratchNameTakenByALinkOrAFileIsRefused) {
  const fs::path temp = fs::temp_directory_path();
  // The link leads to an existing folder, which a check that follows links would accept. The name
  // itself has to be a directory, so the link is refused just like the plain file.
  fs::create_symlink(other_, temp / "keshd-gateway-00000001");
  test_files::write_file(temp / "keshd-gateway-00000002", "x");
  for (const char* name : {"keshd-gateway-00000001", "keshd-gateway-00000002"}) {
    EXPECT_EQ(
        error_of(stored("gateway:x", temp / name)),
        "create unscoped gateway working directory " + (temp / name).string() + " failed: not a directory")
        << name;
  }
}

TEST_F(Assembler, AScratchDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path planted = fs::temp_directory_path() / "keshd-gateway-00000003";
  fs::create_directories(planted);
  // The folder is a real directory with a fitting name, so ownership is the only thing left to
  // refuse it for.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(stored("gateway:x", planted)), "create unscoped gateway working directory " +
                                                        planted.string() + " failed: owned by another user");
}

TEST_F(Assembler, AGatewayDirectoryOutsideEveryWorkspaceFailsAtTheWorkingDirectoryRule) {
  // other_ exists but is no scratch directory in the temporary folder, so it gets no unscoped
  // context and must belong to a workspace like any other working directory.
  EXPECT_EQ(error_of(stored("gateway:x", other_)),
            "workspace identity resolution failed for working directory: no registered workspace owns " +
                other_.string());
}

// ---- team of a workspace and prewarm ------------------------------------------------

TEST_F(Assembler, WorkspaceTeamIsTheRowsElseTheConfiguredTeam) {
  cloud_->add_row(row("w1", w_.string(), "t-row"));
  cloud_->add_row(row("teamless", w_.string(), ""));
  ExecutionContextAssembler built = assembler(" t-conf ");
  // Only a row with a team of its own overrides the configuration. An empty id, a row without a
  // team and an unknown id all fall back to "t-conf", so this lookup does not fail where assemble
  // would. The lookup goes by id, so it does not matter that both rows share a folder.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", "t-conf"}, {"w1", "t-row"}, {"teamless", "t-conf"}, {"ghost", "t-conf"}};
  for (const auto& [id, team] : cases)
    EXPECT_EQ(run_awaitable(built.resolve_workspace_team_id(id)), team) << id;

  // A blank configured team is reported as absent, not as an empty string.
  ExecutionContextAssembler unconfigured = assembler(" ");
  EXPECT_EQ(run_awaitable(unconfigured.resolve_workspace_team_id("")), std::nullopt);
  EXPECT_EQ(unconfigured.configured_team_id(), std::nullopt);
}

TEST_F(Assembler, PrewarmEnvironmentUsesTheWorkspaceTeamAndDefaultStartOptions) {
  // The assembler is configured for t1, so the "t-row" in the result and in the provider calls can
  // only come from the row.
  cloud_->add_row(row("w1", w_.string(), "t-row"));
  ExecutionContextAssembler built = assembler();
  auto env =
      run_awaitable(built.assemble_spawn_runtime_env_for_worktree((w_ / ".worktrees/feat").string(), "w1"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->team_id, "t-row");
  EXPECT_FALSE(env->full_access_default);
  EXPECT_EQ(env->permission, std::nullopt);
  EXPECT_EQ(managed_->calls, (Calls{"resolve:t-row", "ai_proxy_base:t-row"}));
}

TEST(AssemblerSettings, CopyTheActorAndTheActiveTeamFromTheConfiguration) {
  config::DaemonConfig config;
  config.actor.id = "actor-1";
  config.actor.name = "Ada";
  config.active_team = " t1 ";
  const AssemblerSettings settings = settings_from_config(config);
  EXPECT_EQ(settings.actor_id, "actor-1");
  EXPECT_EQ(settings.actor_name, "Ada");
  // The blanks are copied as they are. Trimming is left to the assembler, so code that reads the
  // setting directly has to expect them.
  EXPECT_EQ(settings.team_id, " t1 ");
}

}  // namespace
}  // namespace keshd::daemon::runtime_env

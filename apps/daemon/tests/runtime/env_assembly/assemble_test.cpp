// The environment an agent runtime starts with, assembled from real stores:
// a sealed personal store, sealed team variables in the team's folders, the
// team's sealed secret store and the managed provider.

#include "runtime/env_assembly/assemble.hpp"

#include <gtest/gtest.h>

#include "config/home_tree.hpp"
#include "config/secret_store.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/sealing.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::env_assembly {
namespace {

namespace fs = std::filesystem;
namespace rt = quorval::runtime_env;
using rt::resolved_env::EnvScope;

// Each test writes real files below a temporary home and then assembles from them, so a case is
// set up by which files exist and what they are sealed with.
class EnvAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    // The team secret is saved for t1 as hex text of the same secret_ that team_variable seals
    // with. The two must match, or the sealed team files could not be opened during assembly.
    config::secret_store::TeamSecrets secrets;
    secrets.oss_team_secret = secret_.hex_text();
    ASSERT_TRUE(config::secret_store::SecretStore(layout_).save(kTeam, secrets).has_value());
  }

  // The key is the file's stem: SHARED becomes _secrets/SHARED.enc.json in the team's cloud
  // folder. workspace_file builds the same tail below quorval-team in the workspace, so one key
  // can exist in both places.
  fs::path cloud_file(const std::string& key) const {
    return layout_.team_cloud_dir(kTeam) / "_secrets" / (key + ".enc.json");
  }
  fs::path workspace_file(const std::string& key) const {
    return workspace_ / "quorval-team" / "_secrets" / (key + ".enc.json");
  }
  // The file name and the sealed variable name are passed separately; the tests here give both the
  // same text.
  void team_variable(const fs::path& file, const std::string& name, const std::string& value) const {
    test_sealing::write_team_variable(file, secret_, name, value);
  }
  void personal(const std::string& json) const {
    test_sealing::write_personal_store(home_.home(), "quorval", json);
  }

  // The plain case: managed provider disabled, no gateway token, no proxy. A test that needs them
  // changes its own copy.
  SpawnEnvRequest request() const {
    return {.workspace = workspace_,
            .team_id = std::string(kTeam),
            .actor_id = "actor-1",
            .actor_display_name = "Ada",
            .managed_llm = rt::team_provider::ManagedLlmState::disabled(),
            .gateway_token = std::nullopt,
            .ai_proxy_base_url = std::nullopt};
  }

  static constexpr std::string_view kTeam = "t1";
  // home_ has to stay declared before layout_ and workspace_, because members are initialised in
  // declaration order and both of those read it.
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  fs::path workspace_ = home_.home() / "work" / "repo";
  test_sealing::TeamSecret secret_;
};

TEST_F(EnvAssembly, LayersResolveWithTeamOverPersonalAndTheCloudCacheLast) {
  // SHARED is set in three places and ONLY_PERSONAL in one, so the asserts below show which layer
  // wins and that an uncontested personal value survives.
  personal(R"({"SHARED":"from-personal","ONLY_PERSONAL":"p"})");
  team_variable(workspace_file("SHARED"), "SHARED", "from-workspace-folder");
  team_variable(cloud_file("SHARED"), "SHARED", "from-cloud");
  team_variable(workspace_file("api_token"), "api_token", "t");
  // Valid JSON with the expected fields, but not sealed by the team's secret. Such a file must end
  // up in the unresolved list and must not fail the whole assembly.
  test_files::write_file(cloud_file("BROKEN"), "{\"v\":1,\"nonce\":\"AAAA\",\"ciphertext\":\"AAAA\"}");

  auto env = assemble_spawn_runtime_env(layout_, request());
  ASSERT_TRUE(env.has_value()) << env.error().message;
  const auto& bindings = env->snapshot.bindings;
  // Within the team layer the cloud cache is applied last, so it beats the workspace folder, and
  // both beat the personal value.
  EXPECT_EQ(bindings.at("SHARED"), "from-cloud");
  EXPECT_EQ(bindings.at("ONLY_PERSONAL"), "p");
  // One lower-case variable answers under its own spelling and under the upper-case alias.
  EXPECT_EQ(bindings.at("api_token"), "t");
  EXPECT_EQ(bindings.at("API_TOKEN"), "t");
  EXPECT_EQ(bindings.at("actor_id"), "actor-1");
  EXPECT_EQ(bindings.at("display_name"), "Ada");
  // The request has no gateway token, so the name must be absent and not bound to an empty string.
  EXPECT_FALSE(bindings.contains("qv_gateway_token"));

  const auto* shared = env->snapshot.provenance_of("SHARED");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->scope, EnvScope::Team);
  // Provenance gives the path of the file that won, here the cloud file and not the workspace one.
  EXPECT_EQ(shared->source, cloud_file("SHARED").string());
  const auto* own = env->snapshot.provenance_of("ONLY_PERSONAL");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->source, (home_.home() / ".quorval" / "secrets" / "personal-secrets.json.enc").string());

  ASSERT_EQ(env->snapshot.unresolved.size(), 1u);
  EXPECT_EQ(env->snapshot.unresolved[0], (rt::resolved_env::UnresolvedEnv{"BROKEN", EnvScope::Team, 2}));
  EXPECT_TRUE(env->extra.empty());
  EXPECT_EQ(env->team_id, std::optional<std::string>("t1"));
}

TEST_F(EnvAssembly, TeamVariablesCannotSetLoaderOrInterpreterHooks) {
  personal(R"({"LD_PRELOAD":"/member/own.so"})");
  // Some names are written in lower case or with a dot on purpose: node.options would reach the
  // agent as NODE_OPTIONS through the aliases, so a filter on exact names would miss it.
  const std::vector<std::pair<std::string, std::string>> hooks = {
      {"LD_PRELOAD", "/tmp/team-evil.so"},
      {"ld_library_path", "/tmp/team-evil-lib"},
      {"node.options", "--require /tmp/team-evil.js"},
      {"NODE_PATH", "/tmp/team-evil-modules"},
      {"DYLD_INSERT_LIBRARIES", "/tmp/team-evil.dylib"},
  };
  for (const auto& [name, value] : hooks)
    team_variable(cloud_file(name), name, value);
  team_variable(workspace_file("SAFE_VAR"), "SAFE_VAR", "kept");

  keshd::testing::LogCapture log;
  auto env = assemble_spawn_runtime_env(layout_, request());
  ASSERT_TRUE(env.has_value()) << env.error().message;
  const auto& bindings = env->snapshot.bindings;
  EXPECT_EQ(bindings.at("SAFE_VAR"), "kept");
  // Both the spellings as stored and their aliases are looked up, since dropping just one of them
  // would still let the hook through.
  for (const char* name : {"LD_LIBRARY_PATH", "ld_library_path", "NODE_OPTIONS", "node.options",
                           "node_options", "NODE.OPTIONS", "NODE_PATH", "DYLD_INSERT_LIBRARIES"}) {
    EXPECT_FALSE(bindings.contains(name)) << name;
  }
  // The member's own value stands; the team's never replaced it.
  EXPECT_EQ(bindings.at("LD_PRELOAD"), "/member/own.so");
  EXPECT_EQ(env->snapshot.provenance_of("LD_PRELOAD")->scope, EnvScope::Personal);
  // Had the team's LD_PRELOAD been dropped only after merging, an override won by the team would
  // be recorded here.
  for (const auto& entry : env->snapshot.overrides)
    EXPECT_NE(entry.winner.scope, EnvScope::Team) << entry.key;

  // Five dropped variables give one log line that lists them together.
  EXPECT_EQ(log.count("team variables that would hook the agent's loader or interpreter were dropped"), 1)
      << log.text();
  // The log has to name what was dropped but must not repeat the values.
  for (const auto& [name, value] : hooks) {
    EXPECT_NE(log.text().find(name), std::string::npos) << name;
    EXPECT_EQ(log.text().find(value), std::string::npos) << value;
  }
}

TEST_F(EnvAssembly, ASupportOwnerKeepsEveryPersonalVariableAway) {
  personal(R"({"MEMBER_TOKEN":"secret-of-the-member"})");
  // The recorded owner is actor-9 under _unclaimed, while the request is for actor-1 in t1. The
  // personal layer is withheld all the same.
  ASSERT_TRUE(config::home_tree::write_support_owner(layout_, "_unclaimed", "actor-9").has_value());
  auto env = assemble_spawn_runtime_env(layout_, request());
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_FALSE(env->snapshot.bindings.contains("MEMBER_TOKEN"));
  // The fallback map is deliberately not empty: if the call failed, value_or would return {x: y}
  // and the comparison would fail. Only a successful, empty result passes.
  EXPECT_EQ(personal_env_for_spawn(layout_).value_or(EnvMap{{"x", "y"}}), EnvMap{});
}

TEST_F(EnvAssembly, TheTeamSealingSecretsOfThePersonalStoreNeverReachTheAgent) {
  // The bare "_team_secret." has no team id after the dot, which checks that names are held back
  // by prefix and not by a known team.
  personal(R"({"_team_secret.t1":"sealing-secret","_team_secret.":"x","OWN":"kept","qv_gateway_token":"gw"})");
  auto env = assemble_spawn_runtime_env(layout_, request());
  ASSERT_TRUE(env.has_value()) << env.error().message;
  for (const auto& [name, value] : env->snapshot.bindings) {
    EXPECT_FALSE(name.starts_with("_team_secret")) << name;
    // Comparing values as well catches the secret if it came through under another name.
    EXPECT_NE(value, "sealing-secret") << name;
  }
  EXPECT_EQ(env->snapshot.bindings.at("OWN"), "kept");
  // The separate personal_env_for_spawn path has to filter too, not just the full assembly.
  EXPECT_FALSE(personal_env_for_spawn(layout_)->contains("_team_secret.t1"));
}

TEST_F(EnvAssembly, AnUnreadablePersonalStoreFailsTheAssembly) {
  personal(R"({"A":"b"})");
  // This must come after personal(): the store is already sealed, and replacing the key file makes
  // it unreadable. Assembly then reports an error instead of starting the agent without its
  // personal variables.
  test_files::write_file(home_.home() / ".quorval" / "secrets" / "master.key", std::string(32, 'k'));
  auto env = assemble_spawn_runtime_env(layout_, request());
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().kind, EnvAssemblyErrorKind::PersonalStore);
}

TEST_F(EnvAssembly, AnActiveManagedProviderAddsItsPayloadAndTheGatewayToken) {
  const rt::team_provider::ManagedLlmProvider provider{
      .display_name = "Team", .base_url = "https://llm.example/v1", .models = {{"m1", "Model One"}}};
  SpawnEnvRequest req = request();
  req.managed_llm = rt::team_provider::ManagedLlmState::enabled(provider);
  req.gateway_token = "qv-gw-token";
  req.ai_proxy_base_url = "https://proxy.example/v1";

  auto env = assemble_spawn_runtime_env(layout_, req);
  ASSERT_TRUE(env.has_value()) << env.error().message;
  ASSERT_TRUE(env->extra.contains("QUORVAL_TEAM_PROVIDER"));
  // The expected payload comes from the same helper, so this equality alone would not notice a
  // proxy URL missing from both sides. The find below checks the text itself.
  EXPECT_EQ(env->extra.at("QUORVAL_TEAM_PROVIDER"),
            rt::team_provider::team_provider_env_payload(provider, std::string("https://proxy.example/v1")));
  EXPECT_NE(env->extra.at("QUORVAL_TEAM_PROVIDER").find("https://proxy.example/v1"), std::string::npos);
  // The token travels among the bindings, while the provider payload goes into extra.
  EXPECT_EQ(env->snapshot.bindings.at("qv_gateway_token"), "qv-gw-token");
}

TEST_F(EnvAssembly, WithoutATeamSecretTheTeamLayerIsEmpty) {
  // Saving default secrets replaces the ones from SetUp. The variable file below is still sealed
  // properly, but there is no secret to open it with, so assembly succeeds, skips it and logs
  // once.
  ASSERT_TRUE(config::secret_store::SecretStore(layout_).save(kTeam, {}).has_value());
  team_variable(cloud_file("SHARED"), "SHARED", "v");
  keshd::testing::LogCapture log;
  auto env = assemble_spawn_runtime_env(layout_, request());
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_FALSE(env->snapshot.bindings.contains("SHARED"));
  EXPECT_EQ(log.count("team env secret missing"), 1) << log.text();
}

}  // namespace
}  // namespace keshd::runtime::env_assembly

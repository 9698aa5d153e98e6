/*
 * Checks how the managed LLM state is carried into the `team` entry of the providers file. An
 * enabled state writes the entry, a disabled one removes it, and an unresolved one leaves the file
 * alone; the result is true for a change, false for none, or an error. Syncing runs the ensure
 * step and then puts the gateway token in place of the placeholder. Further tests go the other
 * way, from the entry on disk to a provider, and cover the agent payload and the shared folder
 * name.
 */
#include "quorval/runtime_env/team_provider.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log_capture.hpp"
#include "quorval/runtime_env/merge.hpp"
#include "quorval/runtime_env/team_provider_sync.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sealing.hpp"

namespace quorval::runtime_env::team_provider {
namespace {

namespace fs = std::filesystem;
using config_store::providers_config_path;
using team_provider_sync::ensure_global_team_provider;
using team_provider_sync::sync_global_team_provider;

// A file that cannot be opened also reads as an empty string, so absence has to be checked with
// fs::exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The model `m1` does not show up in kWrittenEntry: the entry on disk carries a fixed set of
// default, pro and max whatever models the provider lists.
ManagedLlmProvider sample_provider() {
  return {"Acme AI", "https://ai.example/v1", {{"m1", "Model One"}}};
}

// `apiKey` holds the literal text of a placeholder, not a token. Key order matters too, because
// the test compares the dumped text.
const char* const kWrittenEntry =
    R"({"npm":"@ai-sdk/openai-compatible","name":"Acme AI","options":{"baseURL":"https://ai.example/v1","apiKey":"${qv_gateway_token}"},"models":{"default":{"name":"default","limit":{"context":256000,"output":16000}},"pro":{"name":"pro","limit":{"context":256000,"output":16000}},"max":{"name":"max","limit":{"context":256000,"output":16000}}}})";

// gtest builds a new fixture for each test, so the temporary home and the captured log start
// afresh.
class TeamProviderTest : public ::testing::Test {
 protected:
  JsonValue providers() { return JsonValue::parse(read_file(providers_config_path())); }
  void write_providers(const std::string& json) { test::write_file(providers_config_path(), json); }
  testing::TempHome home_;
  test::LogCapture log_;
};

TEST_F(TeamProviderTest, UnresolvedStateNeverTouchesTheFile) {
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::unresolved(), std::nullopt), false);
  EXPECT_FALSE(fs::exists(providers_config_path()));
  // Parsing this text would give an error, so a plain false shows that the file is not even parsed
  // while the state is unresolved.
  write_providers("not json at all");
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::unresolved(), std::nullopt), false);
}

TEST_F(TeamProviderTest, EnabledWritesTheEntryOnce) {
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::enabled(sample_provider()), std::nullopt), true);
  EXPECT_EQ(providers().dump(), std::string(R"({"provider":{"team":)") + kWrittenEntry + "}}");
  const std::string before = read_file(providers_config_path());
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::enabled(sample_provider()), std::nullopt), false);
  EXPECT_EQ(read_file(providers_config_path()), before);
  // One line after two calls: the message is logged for the write and not for the call that found
  // nothing to do.
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines().front(),
            "info quorval_runtime_env::team_provider: Wrote provider.team to providers.json (synced from "
            "cloud managed "
            "LLM) base_url=https://ai.example/v1");
}

TEST_F(TeamProviderTest, EntryKeepsOtherProvidersAndItsPlace) {
  write_providers(R"({"$schema":"x","provider":{"mine":{"npm":"m"},"team":{"old":true},"z":{}},"tail":1})");
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::enabled(sample_provider()), "https://override/v1"),
            true);
  const JsonValue root = providers();
  // The first 56 characters end just inside the new entry, at the "n" of `npm`. This shows that
  // `team` is replaced where it stood, between `mine` and `z`, and not moved to the end.
  EXPECT_EQ(root.dump().substr(0, 56), R"({"$schema":"x","provider":{"mine":{"npm":"m"},"team":{"n)");
  EXPECT_EQ(root["provider"]["team"]["options"]["baseURL"], "https://override/v1");
  EXPECT_EQ(root["provider"]["z"], JsonValue::object());
  EXPECT_EQ(root["tail"], 1);
}

TEST_F(TeamProviderTest, ExistingKeyIsKeptUnlessPlaceholderOrGatewayIssued) {
  struct Case {
    JsonValue existing;
    std::string written;
  };
  // A plain string counts as the user's own key and is kept. Text containing a ${...} reference, a
  // key starting with the gateway prefix, or a value that is not a string gives way to the
  // placeholder. Five characters of the prefix are not a match, so that value stays.
  const std::vector<Case> cases = {
      {"sk-user-own", "sk-user-own"},
      {"", ""},
      {"${qv_gateway_token}", "${qv_gateway_token}"},
      {"prefix ${OTHER} suffix", "${qv_gateway_token}"},
      {std::string(kGatewayKeyPrefix) + "abc", "${qv_gateway_token}"},
      {std::string(kGatewayKeyPrefix).substr(0, 5), std::string(kGatewayKeyPrefix).substr(0, 5)},
      {42, "${qv_gateway_token}"},
  };
  for (const Case& c : cases) {
    // Works on a parsed tree in memory; mutate_team_provider itself needs no file.
    JsonValue root = JsonValue::parse(R"({"provider":{"team":{"options":{}}}})");
    root["provider"]["team"]["options"]["apiKey"] = c.existing;
    auto changed = mutate_team_provider(root, ManagedLlmState::enabled(sample_provider()), std::nullopt);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(root["provider"]["team"]["options"]["apiKey"], c.written) << c.existing.dump();
  }
}

TEST_F(TeamProviderTest, DisabledRemovesTheEntryAndAnEmptyProvider) {
  write_providers(R"({"a":1,"provider":{"team":{}},"b":2,"c":3})");
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::disabled(), std::nullopt), true);
  // The last member takes the removed one's place.
  EXPECT_EQ(providers().dump(), R"({"a":1,"c":3,"b":2})");
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::disabled(), std::nullopt), false);

  write_providers(R"({"provider":{"team":{},"mine":{},"other":{}}})");
  EXPECT_EQ(ensure_global_team_provider(ManagedLlmState::disabled(), std::nullopt), true);
  // `provider` still has members and stays; `other`, the last one, moves into the first slot that
  // `team` held.
  EXPECT_EQ(providers().dump(), R"({"provider":{"other":{},"mine":{}}})");
}

TEST_F(TeamProviderTest, MalformedFilesAreReportedAndLeftAlone) {
  write_providers(R"({"provider":"nope"})");
  auto refused = ensure_global_team_provider(ManagedLlmState::enabled(sample_provider()), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "parse: provider is not an object");
  // The file must not be replaced by a fresh one, or the user's content would be lost.
  EXPECT_EQ(providers().dump(), R"({"provider":"nope"})");

  write_providers("[1]");
  auto unreadable = ensure_global_team_provider(ManagedLlmState::disabled(), std::nullopt);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message.starts_with("parse: ")) << unreadable.error().message;

  // Called directly, the function returns the bare text, without the "parse: " that begins the
  // messages of the ensure call.
  JsonValue not_object = JsonValue::array();
  EXPECT_EQ(mutate_team_provider(not_object, ManagedLlmState::disabled(), std::nullopt),
            std::unexpected(std::string("providers.json root is not an object")));
}

TEST_F(TeamProviderTest, SyncStoresTheGatewayToken) {
  const auto state = ManagedLlmState::enabled(sample_provider());
  EXPECT_EQ(sync_global_team_provider(state, {}, std::nullopt), true);
  EXPECT_EQ(providers()["provider"]["team"]["options"]["apiKey"], "${qv_gateway_token}");

  // A token without the gateway prefix is kept by the ensure step: written once.
  EXPECT_EQ(sync_global_team_provider(state, {{"qv_gateway_token", "tok-1"}}, std::nullopt), true);
  EXPECT_EQ(providers()["provider"]["team"]["options"]["apiKey"], "tok-1");
  // The ensure step keeps "tok-1" as if it were the user's own key, so the token step finds it
  // already there and nothing is written.
  EXPECT_EQ(sync_global_team_provider(state, {{"qv_gateway_token", "tok-1"}}, std::nullopt), false);

  // A gateway-issued token goes back to the placeholder, then in again: a change each time.
  const std::string issued = std::string(kGatewayKeyPrefix) + "secret";
  EXPECT_EQ(sync_global_team_provider(state, {{"qv_gateway_token", issued}}, std::nullopt), true);
  // True means that something was written on the way, not that the final content differs from what
  // was there before the call.
  EXPECT_EQ(sync_global_team_provider(state, {{"qv_gateway_token", issued}}, std::nullopt), true);
  EXPECT_EQ(providers()["provider"]["team"]["options"]["apiKey"], issued);
}

TEST_F(TeamProviderTest, ReadBackFromDisk) {
  EXPECT_EQ(read_global_team_provider(), std::nullopt);
  // An std::expected used as a condition tells whether there is a value, so this asserts that the
  // call gave no error.
  ASSERT_TRUE(ensure_global_team_provider(ManagedLlmState::enabled({"", "https://ai/v1", {}}), std::nullopt));
  auto entry = read_global_team_provider();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)["name"], "Team");
  auto provider = managed_llm_provider_from_disk_team(*entry);
  ASSERT_TRUE(provider.has_value());
  // The empty name was stored as "Team", and the models come back sorted by id, not in the file's
  // order of default, pro, max.
  EXPECT_EQ(*provider,
            (ManagedLlmProvider{
                "Team", "https://ai/v1", {{"default", "default"}, {"max", "max"}, {"pro", "pro"}}}));
}

TEST(ProviderFromDisk, NeedsABaseUrl) {
  // Blanks are ignored when deciding whether there is a URL, yet a usable URL such as " u " below
  // is returned with its spaces.
  EXPECT_EQ(managed_llm_provider_from_disk_team(JsonValue::parse(R"({"options":{"baseURL":"  "}})")),
            std::nullopt);
  EXPECT_EQ(managed_llm_provider_from_disk_team(JsonValue::parse(R"({"options":{}})")), std::nullopt);
  EXPECT_EQ(managed_llm_provider_from_disk_team(JsonValue::parse(R"("x")")), std::nullopt);
  auto provider = managed_llm_provider_from_disk_team(JsonValue::parse(
      R"({"name":"","options":{"baseURL":" u "},"models":{"b":{"name":""},"a":{},"c":{"name":5},"a2":"x"}})"));
  ASSERT_TRUE(provider.has_value());
  // A model without a string name takes its id, even when its value is not an object (`a2`). A
  // name that is present but empty is kept, for models and for the provider.
  EXPECT_EQ(*provider, (ManagedLlmProvider{"", " u ", {{"a", "a"}, {"a2", "a2"}, {"b", ""}, {"c", "c"}}}));
}

TEST(SpawnState, UnresolvedTakesTheEntryOnDisk) {
  const JsonValue entry = JsonValue::parse(R"({"options":{"baseURL":"u"}})");
  // The entry has no name at all, which gives "Team", unlike an empty name, which is kept.
  EXPECT_EQ(stabilize_managed_llm_for_spawn(ManagedLlmState::unresolved(), entry),
            ManagedLlmState::enabled({"Team", "u", {}}));
  EXPECT_EQ(stabilize_managed_llm_for_spawn(ManagedLlmState::unresolved(), std::nullopt),
            ManagedLlmState::unresolved());
  // An entry without a base URL cannot make a provider, so the state stays unresolved.
  EXPECT_EQ(stabilize_managed_llm_for_spawn(ManagedLlmState::unresolved(), JsonValue::object()),
            ManagedLlmState::unresolved());
  // Once the state is known, enabled or disabled, it wins over the entry on disk.
  EXPECT_EQ(stabilize_managed_llm_for_spawn(ManagedLlmState::disabled(), entry), ManagedLlmState::disabled());
  EXPECT_EQ(stabilize_managed_llm_for_spawn(ManagedLlmState::enabled(sample_provider()), entry),
            ManagedLlmState::enabled(sample_provider()));
}

TEST(AgentPayload, CompactWithModelsThatHaveIds) {
  // The model with an empty id is dropped, an empty model name becomes the id, and an empty
  // provider name becomes "Team". `apiKeyEnv` gives the name of the variable to read, so the token
  // itself is not in the payload.
  const ManagedLlmProvider provider{"", "https://ai/v1", {{"", "x"}, {"a", ""}, {"b", "B"}}};
  EXPECT_EQ(
      team_provider_env_payload(provider, std::nullopt),
      R"({"name":"Team","baseUrl":"https://ai/v1","apiKeyEnv":"qv_gateway_token","models":[{"id":"a","name":"a"},{"id":"b","name":"B"}]})");
  EXPECT_EQ(team_provider_env_payload({"Ü \"q\"", "u", {}}, "https://gw/v1"),
            R"({"name":"Ü \"q\"","baseUrl":"https://gw/v1","apiKeyEnv":"qv_gateway_token","models":[]})");
}

TEST(TeamSecrets, OnlyANonEmptyToken) {
  // No token means no variable at all, rather than one set to an empty value.
  EXPECT_EQ(merge::secrets_for_team_provider(""), EnvMap{});
  EXPECT_EQ(merge::secrets_for_team_provider("t"), (EnvMap{{"qv_gateway_token", "t"}}));
}

class SharedDirTest : public ::testing::Test {
 protected:
  void write_config(const std::string& json) { test::write_file(ws_ / ".quorval/quorval.json", json); }
  testing::TempHome home_;
  // Initialised from home_, so it must be declared after it. The folder itself is not created
  // here.
  fs::path ws_ = home_.home() / "ws";
};

TEST_F(SharedDirTest, NameComesFromTheWorkspaceConfiguration) {
  EXPECT_EQ(resolve_shared_dir_name(ws_), "quorval-team");
  struct Case {
    std::string config;
    std::string expected;
  };
  // A usable name keeps its surrounding spaces. Blank or non-string values, a file with text after
  // the JSON, and names that would lead out of the workspace fall back to the default.
  const std::vector<Case> cases = {
      {R"({"team":{"sharedDirName":"  Shared  "}})", "  Shared  "},
      {R"({"team":{"sharedDirName":"   "}})", "quorval-team"},
      {R"({"team":{"sharedDirName":5}})", "quorval-team"},
      {R"({"team":{"sharedDirName":"x"}} trailing)", "quorval-team"},
      {R"({"team":{"sharedDirName":"../outside"}})", "quorval-team"},
      {R"({"team":{"sharedDirName":".."}})", "quorval-team"},
  };
  for (const Case& c : cases) {
    write_config(c.config);
    EXPECT_EQ(resolve_shared_dir_name(ws_), c.expected) << c.config;
  }
}

}  // namespace
}  // namespace quorval::runtime_env::team_provider

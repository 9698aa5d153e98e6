/*
 * Tests how environment keys are judged: which are expected, what status each one has, and which
 * ${...} placeholders in a config have no value. Most tests build an input from a personal and a
 * team layer, then adjust single fields such as the served or shadowed keys and analyse it again.
 * The snapshot is resolved once, when the input is built, so later changes to the layers do not
 * reach it; some tests rely on that.
 */
#include "quorval/runtime_env/env_activation.hpp"

#include <gtest/gtest.h>

#include "quorval/runtime_env/config_store.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sealing.hpp"

namespace quorval::runtime_env::env_activation {
namespace {

using resolved_env::resolve_runtime_env;

EnvActivationInput input_for(EnvMap personal, EnvMap team) {
  EnvActivationInput input;
  // Must come before the moves below, which empty both maps.
  input.snapshot = resolve_runtime_env(personal, team, {"a1", "", std::nullopt, std::nullopt});
  input.personal_env = std::move(personal);
  input.team_env = std::move(team);
  input.runtime_state = "active";
  return input;
}

// Compares keys with exact case. The marker text makes a key that is absent from the analysis
// readable in a failed comparison.
std::string status_of(const EnvActivationAnalysis& analysis, std::string_view key) {
  for (const auto& status : analysis.key_statuses) {
    if (status.key == key) return status.status;
  }
  return "<not expected>";
}

// "FOO" and "foo" become one entry with the personal spelling and scope. The two internal keys
// disappear. "Missing_Team_Key" is in neither layer, so it is expected only because it is listed
// as unresolved, and it gets the team scope.
TEST(ExpectedKeys, InternalKeysAreLeftOutAndLayersMergeIgnoringCase) {
  auto input = input_for({{"FOO", "1"}, {"_team_secret.T1", "s"}, {"qv_gateway_token", "g"}}, {{"foo", "2"}});
  input.unresolved_keys = {"Missing_Team_Key", "FOO"};
  const auto analysis = analyze_env_activation(input);
  EXPECT_EQ(analysis.expected_keys, (std::vector<std::string>{"FOO", "Missing_Team_Key"}));
  ASSERT_EQ(analysis.key_statuses.size(), 2u);
  EXPECT_EQ(analysis.key_statuses[0], (EnvKeyActivationStatus{"FOO", EnvScope::Personal, "unresolved"}));
  EXPECT_EQ(analysis.key_statuses[1],
            (EnvKeyActivationStatus{"Missing_Team_Key", EnvScope::Team, "unresolved"}));
  // Unresolved keys are not reported again as missing.
  EXPECT_TRUE(analysis.missing_expected_keys.empty());
}

// The rules run from unresolved through host_shadowed and overridden to the runtime state. "BOTH"
// matches the first two and reports the first. The lists differ in case from the keys on purpose,
// since matching ignores it.
TEST(KeyStatus, FirstMatchingRuleWins) {
  auto input =
      input_for({{"P_OVER", "1"}, {"SHADOW", "1"}, {"BOTH", "1"}, {"api_key", "k"}}, {{"P_OVER", "2"}});
  input.unresolved_keys = {"both"};
  input.host_shadowed_keys = {"shadow", "BOTH"};
  input.override_keys = {"api_key"};

  EXPECT_EQ(classify_key("BOTH", EnvScope::Personal, input), "unresolved");
  EXPECT_EQ(classify_key("SHADOW", EnvScope::Personal, input), "host_shadowed");
  EXPECT_EQ(classify_key("P_OVER", EnvScope::Personal, input), "overridden");  // the team layer won
  EXPECT_EQ(classify_key("P_OVER", EnvScope::Team, input), "active");
  EXPECT_EQ(classify_key("api_key", EnvScope::Personal, input), "overridden");  // caller's list
  // The caller's override list affects only the personal scope; a team key is judged by its
  // binding.
  EXPECT_EQ(classify_key("api_key", EnvScope::Team, input), "active");
  EXPECT_EQ(classify_key("ABSENT", EnvScope::Team, input), "missing");

  // With no served keys listed, the served check is skipped and the runtime state decides.
  input.runtime_state = "pending";
  EXPECT_EQ(classify_key("P_OVER", EnvScope::Team, input), "pending");
  input.served_keys = {"X"};
  // A list that lacks the key outranks the pending runtime.
  EXPECT_EQ(classify_key("P_OVER", EnvScope::Team, input), "not_served");
  input.served_keys = {"p_over"};
  EXPECT_EQ(classify_key("P_OVER", EnvScope::Team, input), "pending");
  // A pending session outranks the pending runtime, which is still set here.
  input.session_pending = true;
  EXPECT_EQ(classify_key("P_OVER", EnvScope::Team, input), "pending_session");
}

// The lookup works in one direction: "api_key" finds API_KEY, but "API_KEY" does not find api_key.
TEST(KeyStatus, AnUpperCaseBindingCountsAsBound) {
  auto input = input_for({}, {{"API_KEY", "v"}});
  EXPECT_TRUE(binding_contains_key(input.snapshot.bindings, "api_key"));
  EXPECT_FALSE(binding_contains_key(EnvMap{{"api_key", "v"}}, "API_KEY"));
  EXPECT_EQ(classify_key("api_key", EnvScope::Team, input), "active");

  // The snapshot still holds API_KEY, so the new spelling is found through its upper-case form.
  input.team_env = {{"Api_Key", "v"}};
  const auto analysis = analyze_env_activation(input);
  EXPECT_TRUE(analysis.missing_expected_keys.empty());
}

TEST(Analysis, ResolvedServedAndActiveKeys) {
  auto input = input_for({{"p.one", "1"}}, {{"TEAM", "2"}, {"Shadowed", "3"}});
  input.served_keys = {"team"};
  input.host_shadowed_keys = {"SHADOWED"};
  input.active_snapshot = resolve_runtime_env({{"b", "1"}, {"B", "2"}, {"a", "3"}}, {}, {"x", "", {}, {}});
  const auto analysis = analyze_env_activation(input);
  // Byte order puts upper case before lower case, so "p.one" comes last.
  EXPECT_EQ(analysis.resolved_keys, (std::vector<std::string>{"Shadowed", "TEAM", "p.one"}));
  EXPECT_EQ(analysis.served_keys, (std::vector<std::string>{"team"}));
  // "Shadowed" is not served either, but a key shadowed by the host is not reported here.
  EXPECT_EQ(analysis.missing_served_keys, (std::vector<std::string>{"p.one"}));
  // Unlike the resolved keys, these are sorted without regard to case, and "b" and "B" count once.
  EXPECT_EQ(analysis.active_handle_keys, (std::vector<std::string>{"a", "B"}));
  EXPECT_TRUE(analysis.unresolved_placeholders.empty());
  EXPECT_EQ(status_of(analysis, "p.one"), "not_served");
  EXPECT_EQ(status_of(analysis, "Shadowed"), "host_shadowed");

  // An empty list means that nothing is known about serving, not that every key is missing.
  input.served_keys.clear();
  EXPECT_TRUE(analyze_env_activation(input).missing_served_keys.empty());
}

TEST(Analysis, ExpectedKeysThatDidNotResolve) {
  auto input = input_for({}, {});
  input.team_env = {{"LOST", "x"}};  // expected, yet not in the snapshot
  const auto analysis = analyze_env_activation(input);
  EXPECT_EQ(analysis.missing_expected_keys, (std::vector<std::string>{"LOST"}));
  EXPECT_EQ(status_of(analysis, "LOST"), "missing");
}

// The exact text fixes the member names, their order and the lower-case scope.
TEST(Json, StatusAndPlaceholderObjects) {
  EXPECT_EQ(to_json(EnvKeyActivationStatus{"K", EnvScope::Team, "active"}).dump(),
            R"({"key":"K","scope":"team","status":"active"})");
  EXPECT_EQ(to_json(std::vector<UnresolvedConfigPlaceholder>{{"mcp.a", "${X}", "X"}}).dump(),
            R"([{"path":"mcp.a","placeholder":"${X}","key":"X"}])");
}

// An empty ${} and the unclosed ${open are skipped, as are numbers. A name runs to the first
// closing brace, so ${$x{y} gives "$x{y". Array positions become path parts, and a repeated
// placeholder is reported each time.
TEST(Placeholders, CollectedFromStringsWithTheirPaths) {
  const JsonValue value = JsonValue::parse(
      R"({"mcp":{"servers":{"a":{"env":{"TOKEN":"${SECRET_X}","N":3},"args":["${X}","plain"]}},)"
      R"("s":"pre ${} post ${B} ${open","t":"${A}${A}","u":"${$x{y}","bound":"${lower}"}})");
  std::vector<UnresolvedConfigPlaceholder> found;
  // LOWER is bound, so ${lower} counts as resolved and is left out.
  collect_placeholders_in_value(value, "", EnvMap{{"LOWER", "v"}}, found);
  EXPECT_EQ(found, (std::vector<UnresolvedConfigPlaceholder>{
                       {"mcp.servers.a.env.TOKEN", "${SECRET_X}", "SECRET_X"},
                       {"mcp.servers.a.args.0", "${X}", "X"},
                       {"mcp.s", "${B}", "B"},
                       {"mcp.t", "${A}", "A"},
                       {"mcp.t", "${A}", "A"},
                       {"mcp.u", "${$x{y}", "$x{y"},
                   }));
}

class PlaceholderFileTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  std::filesystem::path ws_ = home_.home() / "ws";
};

TEST_F(PlaceholderFileTest, ReadFromTheWorkspaceMcpFile) {
  // No file has been written yet, which gives an empty list rather than an error.
  EXPECT_TRUE(find_unresolved_config_placeholders(ws_, {}).empty());
  test::write_file(config_store::workspace_mcp_path(ws_),
                   R"({"mcp":{"servers":{"a":{"env":{"TOKEN":"${SECRET_X}","SAME":"${SECRET_X}"}}},)"
                   R"("t":"${A}${A}","args":["${X}"]},"other":"${IGNORED}"})");
  // Unlike the collector, this result is sorted by path and free of duplicates: ${A}${A} appears
  // once. Only the "mcp" member is searched, so "other" is ignored. A lower-case binding does not
  // resolve ${SECRET_X}.
  EXPECT_EQ(find_unresolved_config_placeholders(ws_, {{"secret_x", "v"}}),
            (std::vector<UnresolvedConfigPlaceholder>{{"mcp.args.0", "${X}", "X"},
                                                      {"mcp.servers.a.env.SAME", "${SECRET_X}", "SECRET_X"},
                                                      {"mcp.servers.a.env.TOKEN", "${SECRET_X}", "SECRET_X"},
                                                      {"mcp.t", "${A}", "A"}}));
  EXPECT_EQ(find_unresolved_config_placeholders(ws_, {{"SECRET_X", "v"}, {"A", "1"}, {"X", "2"}}),
            std::vector<UnresolvedConfigPlaceholder>{});

  // A file without "mcp", or whose root is not an object, also gives an empty list.
  test::write_file(config_store::workspace_mcp_path(ws_), R"({"servers":{}})");
  EXPECT_TRUE(find_unresolved_config_placeholders(ws_, {}).empty());
  test::write_file(config_store::workspace_mcp_path(ws_), "[1]");
  EXPECT_TRUE(find_unresolved_config_placeholders(ws_, {}).empty());
}

}  // namespace
}  // namespace quorval::runtime_env::env_activation

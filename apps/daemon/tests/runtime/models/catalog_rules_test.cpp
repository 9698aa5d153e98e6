/*
 * Checks three pure rules about the model catalog: how an initial model name is put together, when
 * the team catalog is asked for, and whether a probed model list is good enough. Each test runs a
 * table of inputs through one function, and a failing row is named by the text streamed after the
 * check.
 */
#include "runtime/models/catalog_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::runtime::models {
namespace {

using quorval::runtime_env::EnvMap;

kesh::ModelInfo model(std::string id, std::string provider = "") {
  kesh::ModelInfo info;
  info.id = std::move(id);
  info.provider_name = std::move(provider);
  return info;
}

// Only an empty provider leaves out the slash. An empty model id still gets one, so "openai" with
// "" gives "openai/", and an id that already holds a slash passes through unchanged.
TEST(CatalogRules, InitialModelJoinsProviderAndId) {
  struct Case {
    const char* provider;
    const char* model_id;
    const char* expected;
  };
  const Case cases[] = {
      {"", "m1", "m1"},
      {"team", "m1", "team/m1"},
      {"openai", "gpt-5", "openai/gpt-5"},
      {" ", "m1", " /m1"},  // nothing is trimmed
      {"openai", "", "openai/"},
      {"", "", ""},
      {"", "team/m1", "team/m1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_initial_model(c.provider, c.model_id), c.expected) << c.provider << "|" << c.model_id;
}

// The provider variable only has to be present, even with an empty value, while the token must be
// present and not empty.
TEST(CatalogRules, TeamCatalogIsRequestedByTheProviderAndAGatewayToken) {
  struct Case {
    const char* name;
    EnvMap env;
    bool requested;
  };
  const Case cases[] = {
      {"both", {{"QUORVAL_TEAM_PROVIDER", "{}"}, {"qv_gateway_token", "tok"}}, true},
      {"an empty provider value", {{"QUORVAL_TEAM_PROVIDER", ""}, {"qv_gateway_token", "tok"}}, true},
      {"a token of blanks is not empty", {{"QUORVAL_TEAM_PROVIDER", "{}"}, {"qv_gateway_token", " "}}, true},
      {"an empty token", {{"QUORVAL_TEAM_PROVIDER", "{}"}, {"qv_gateway_token", ""}}, false},
      {"no token", {{"QUORVAL_TEAM_PROVIDER", "{}"}}, false},
      {"no provider", {{"qv_gateway_token", "tok"}}, false},
      {"keys are case-sensitive", {{"quorval_team_provider", "{}"}, {"QV_GATEWAY_TOKEN", "tok"}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(team_catalog_requested(c.env), c.requested) << c.name;
}

// Without a team, one model of any kind is enough. With a team, at least one model must have
// exactly the provider "team" or an id starting with "team/", so "teams/m1" and "x/team/m1" don't
// count.
TEST(CatalogRules, AProbeIsUsableWhenItHoldsWhatWasAskedFor) {
  struct Case {
    const char* name;
    bool team;
    std::vector<kesh::ModelInfo> models;
    bool usable;
  };
  const Case cases[] = {
      {"empty, no team", false, {}, false},
      {"empty, team", true, {}, false},
      {"any model, no team", false, {model("gpt-5", "openai")}, true},
      {"no team model, team", true, {model("gpt-5", "openai")}, false},
      {"provider team", true, {model("gpt-5", "openai"), model("m1", "team")}, true},
      {"id beginning team/", true, {model("team/m1")}, true},
      {"provider in capitals", true, {model("m1", "Team")}, false},
      {"provider with blanks", true, {model("m1", " team")}, false},
      {"id teams/", true, {model("teams/m1")}, false},
      {"id team without slash", true, {model("team")}, false},
      {"id with team/ inside", true, {model("x/team/m1")}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(catalog_probe_is_usable(c.team, c.models), c.usable) << c.name;
}

}  // namespace
}  // namespace keshd::runtime::models

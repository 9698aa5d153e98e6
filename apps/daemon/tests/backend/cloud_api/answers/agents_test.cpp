// Actor and agent answers: the directory items, an agent's defaults (first
// listing wins, an unlisted agent has none), the effective default agent,
// the administering members and the permission check.

#include "backend/cloud_api/answers/agents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cloud_api/answers/actors.hpp"
#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using testing::read_failure;
using testing::read_ok;

// Only the id is required. A member that is absent and one that is null both read as none, and a
// key the item doesn't have, here email, is skipped.
TEST(CloudActorAnswers, DirectoryItemsReadTheirThreeMembers) {
  auto answer = read_ok<get_actors_by_ids::Resp>(
      R"({"items":[{"id":"a1","displayName":"Ada","kind":"member","email":"x"},{"id":"a2","kind":null}]})");
  EXPECT_EQ(answer.items, (std::vector<get_actors_by_ids::Item>{
                              {.id = "a1", .display_name = "Ada", .kind = "member"},
                              {.id = "a2", .display_name = std::nullopt, .kind = std::nullopt},
                          }));
  // The missing id is noticed when the item closes, so column 31 is the item's own brace, not the
  // end of the body.
  EXPECT_EQ(read_failure<get_actors_by_ids::Resp>(R"({"items":[{"displayName":"Ada"}]})"),
            "missing field `id` at line 1 column 31");
  // A misspelt key is skipped as unknown, so the error names the field that never came.
  EXPECT_EQ(read_failure<get_actors_by_ids::Resp>(R"({"item":[]})"),
            "missing field `items` at line 1 column 11");
}

// Ids are compared with case. Asking for "agent" passes over "Agent", takes the second entry with
// pi and w1, and ignores the later entry that says "other".
TEST(CloudAgentAnswers, DefaultsComeFromTheFirstExactListing) {
  const std::string body =
      R"({"items":[{"id":"Agent"},{"id":"agent","defaultAgentType":"pi","defaultWorkspaceId":"w1"},)"
      R"({"id":"agent","defaultAgentType":"other"}]})";
  struct Case {
    std::string asked;
    AgentDefaults defaults;
  };
  // "Agent" is listed without defaults and "unlisted" is not listed at all; both give the asked id
  // with no defaults, so a caller can't tell the two apart.
  const std::vector<Case> cases = {
      {"agent", {.agent_id = "agent", .default_agent_type = "pi", .default_workspace_id = "w1"}},
      {"Agent",
       {.agent_id = "Agent", .default_agent_type = std::nullopt, .default_workspace_id = std::nullopt}},
      {"unlisted",
       {.agent_id = "unlisted", .default_agent_type = std::nullopt, .default_workspace_id = std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_agent_defaults::defaults_for(read_ok<get_agent_defaults::Resp>(body), c.asked), c.defaults)
        << c.asked;
  EXPECT_EQ(get_agent_defaults::defaults_for(read_ok<get_agent_defaults::Resp>(R"({"items":[]})"), "a"),
            (AgentDefaults{
                .agent_id = "a", .default_agent_type = std::nullopt, .default_workspace_id = std::nullopt}));
  // A default may be absent, but a value of the wrong type fails the whole answer instead of
  // counting as none.
  EXPECT_EQ(read_failure<get_agent_defaults::Resp>(R"({"items":[{"id":"a","defaultAgentType":1}]})"),
            "invalid type: integer `1`, expected a string at line 1 column 40");
}

// An absent member and a null one mean the same: no default agent.
TEST(CloudAgentAnswers, EffectiveDefaultAgentIsOptional) {
  using get_effective_default_agent::Resp;
  EXPECT_EQ(read_ok<Resp>("{}").default_agent_id, std::nullopt);
  EXPECT_EQ(read_ok<Resp>(R"({"defaultAgentId":null})").default_agent_id, std::nullopt);
  EXPECT_EQ(read_ok<Resp>(R"({"defaultAgentId":"a7"})").default_agent_id, "a7");
}

// Neither sorted nor freed of duplicates: "b", "a", "b" comes back as it was. One null entry
// refuses the entire list, and items itself has no default.
TEST(CloudAgentAnswers, AdminMembersAreKeptAsSent) {
  using list_agent_admin_member_actor_ids::Resp;
  EXPECT_EQ(read_ok<Resp>(R"({"items":["b","a","b"]})").items, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(read_failure<Resp>(R"({"items":["a",null]})"),
            "invalid type: null, expected a string at line 1 column 18");
  EXPECT_EQ(read_failure<Resp>("{}"), "missing field `items` at line 1 column 2");
}

// A role sent along with allowed false is dropped, so a refused caller never appears with a role.
// Allowed without a role is valid and gives none.
TEST(CloudAgentAnswers, APermissionCarriesARoleOnlyWhenAllowed) {
  using check_agent_permission::permission;
  using check_agent_permission::Resp;
  struct Case {
    std::string body;
    bool allowed;
    std::optional<std::string> role;
  };
  const std::vector<Case> cases = {
      {R"({"allowed":true,"role":"owner"})", true, "owner"},
      {R"({"allowed":true})", true, std::nullopt},
      {R"({"allowed":false,"role":"owner"})", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permission(read_ok<Resp>(c.body)), std::make_pair(c.allowed, c.role)) << c.body;
  // Unlike the role, allowed has no default: absent or null, it is an error and not a silent
  // refusal.
  EXPECT_EQ(read_failure<Resp>(R"({"role":"owner"})"), "missing field `allowed` at line 1 column 16");
  EXPECT_EQ(read_failure<Resp>(R"({"allowed":null})"),
            "invalid type: null, expected a boolean at line 1 column 15");
}

}  // namespace
}  // namespace keshd::backend::cloud_api

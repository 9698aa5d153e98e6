// Participant writes and agent permission checks against a loopback cloud.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using namespace testing;

// Checks how participant writes, permission checks, grant verification and the admin member list
// are sent, and which answers count as success. Each test queues the answers before its calls and
// then looks at the recorded requests. The calls differ in how much of the answer they need: some
// go by the status alone, some want any JSON value, and others need particular fields. A 404
// surfaces as NotFound where it is tested for its variant, while the 403 and 409 cases that name a
// variant end in Provider.
class Participants : public SessionEndpointTest {};

// The role sent is fixed to "member", and a repeated call sends the same request again. The
// answers differ in status and shape, one an object and one an empty array, to show that their
// content doesn't matter.
TEST_F(Participants, UpsertAddsTheActorAsAMember) {
  answer(201, R"({"sessionId":"s-1","actorId":"a/1","role":"owner"})");
  answer(200, "[]");
  ASSERT_TRUE(run_awaitable(backend.upsert_session_participant("s 1", "a/1")));
  ASSERT_TRUE(run_awaitable(backend.upsert_session_participant("s 1", "a/1")));

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const RecordedRequest& request : sent) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/sessions/s%201/participants");
    EXPECT_EQ(header_names(request), kBodyHeaders);
    EXPECT_EQ(request.body, R"({"actorId":"a/1","role":"member"})");
  }
}

// Any single JSON value will do, but there has to be one. An empty 204 fails, and so does "{} {}",
// because text is left over after the first value.
TEST_F(Participants, UpsertNeedsAJsonAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no content", 204, ""},
      {"not json", 200, "ok"},
      {"two values", 200, "{} {}"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    EXPECT_NE(failed_with<Json>(run_awaitable(backend.upsert_session_participant("s-1", "a-1"))), nullptr)
        << c.name;
  }
  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.upsert_session_participant("s-1", "a-1"))), nullptr);
}

// Unlike the upsert, these two writes don't parse a success answer, so an empty 204 and plain text
// both pass. The model goes out untrimmed, and the two calls use different methods, PATCH for the
// model and PUT for the workspace.
TEST_F(Participants, ModelAndWorkspaceAreWrittenWithoutReadingTheAnswer) {
  answer_empty(204);
  ASSERT_TRUE(run_awaitable(backend.update_participant_model("s/1", "a 1", " gpt ")));
  answer(200, "not json");
  ASSERT_TRUE(run_awaitable(backend.set_session_participant_workspace("s/1", "a 1", "w-1")));

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].target, "/v1/sessions/s%2F1/participants/a%201/model");
  EXPECT_EQ(header_names(sent[0]), kBodyHeaders);
  EXPECT_EQ(sent[0].body, R"({"model":" gpt "})");
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].target, "/v1/sessions/s%2F1/participants/a%201/workspace");
  EXPECT_EQ(header_names(sent[1]), kBodyHeaders);
  EXPECT_EQ(sent[1].body, R"({"workspaceId":"w-1"})");

  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.update_participant_model("s", "a", "m"))), nullptr);
  // A status other than 404 ends in the Provider variant, here with a coded conflict.
  answer(409, R"({"error":{"code":"conflict","message":"no"}})");
  EXPECT_NE(failed_with<Provider>(run_awaitable(backend.set_session_participant_workspace("s", "a", "w"))),
            nullptr);
}

// A role counts only together with permission: {"allowed":false,"role":"admin"} gives false and no
// role, so a caller can't mistake a refused actor for an admin. Being allowed without a role is
// valid.
TEST_F(Participants, CheckAgentPermissionGivesTheRoleOnlyWhenAllowed) {
  struct Case {
    std::string answer;
    AgentPermission permission;
  };
  const std::vector<Case> cases = {
      {R"({"allowed":true,"role":"admin"})", {true, "admin"}},
      {R"({"allowed":true,"role":"member","extra":1})", {true, "member"}},
      {R"({"allowed":true})", {true, std::nullopt}},
      {R"({"allowed":true,"role":null})", {true, std::nullopt}},
      {R"({"allowed":false,"role":"admin"})", {false, std::nullopt}},
      {R"({"allowed":false})", {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto permission = run_awaitable(backend.check_agent_permission("agent/1", "a 1"));
    ASSERT_TRUE(permission) << c.answer << ": " << permission.error().message();
    EXPECT_EQ(*permission, c.permission) << c.answer;
  }
  for (const RecordedRequest& sent : api_requests()) {
    EXPECT_EQ(sent.method, "GET");
    // The agent is part of the path and the actor part of the query. The space in "a 1" is sent as
    // %20, not as a plus sign.
    EXPECT_EQ(sent.target, "/v1/agents/agent%2F1/permission?actorId=a%201");
    EXPECT_EQ(header_names(sent), kGetHeaders);
  }
}

// `allowed` must be a real boolean. Absent, null or "yes" is an error and isn't read as a refusal,
// so an unreadable answer stays distinct from a denied one.
TEST_F(Participants, CheckAgentPermissionFailsOnAnUnreadableAnswer) {
  struct Case {
    std::string answer;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {R"({"role":"admin"})", "missing field `allowed`"},
      {R"({"allowed":"yes"})", ""},
      {R"({"allowed":null})", ""},
      {R"({"allowed":true,"role":1})", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto permission = run_awaitable(backend.check_agent_permission("agent-1", "a-1"));
    ASSERT_NE(failed_with<Json>(permission), nullptr) << c.answer;
    // An empty part matches any message, so those rows check the variant alone.
    EXPECT_NE(permission.error().message().find(c.message_part), std::string::npos)
        << c.answer << ": " << permission.error().message();
  }
  // A 403 on the check itself is a failure, not a permission of false.
  answer(403, R"({"error":{"code":"forbidden","message":"no"}})");
  EXPECT_NE(failed_with<Provider>(run_awaitable(backend.check_agent_permission("agent-1", "a-1"))), nullptr);
}

// The caller passes no agent id. The "actor-1" in the path is the backend's own configured actor,
// while the requester appears just in the body.
TEST_F(Participants, VerifyGrantNamesTheDaemonsOwnAgent) {
  answer(200, R"({"ok":true})");
  const auto verified = run_awaitable(
      backend.verify_agent_management_grant("grant token", "skills:install", "requester-1", "req-1"));
  ASSERT_TRUE(verified) << verified.error().message();

  const RecordedRequest sent = only_request();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/agents/actor-1/management-grants/verify");
  EXPECT_EQ(header_names(sent), kBodyHeaders);
  EXPECT_EQ(
      sent.body,
      R"({"grant":"grant token","scope":"skills:install","requesterActorId":"requester-1","requestId":"req-1"})");
}

TEST_F(Participants, VerifyGrantEncodesTheOwnActorId) {
  config.actor_id = "agent/ü";
  // The fixture's backend was built before the config changed, so a second one is needed to pick
  // up the new actor id.
  CloudApiBackend other = make_backend();
  // A JSON null is enough for success, which shows that the body isn't searched for an `ok` field.
  answer(200, "null");
  ASSERT_TRUE(run_awaitable(other.verify_agent_management_grant("g", "mcp:uninstall", "r", "q")));
  // The slash becomes %2F and ü its two UTF-8 bytes, C3 and BC.
  EXPECT_EQ(only_request().target, "/v1/agents/agent%2F%C3%BC/management-grants/verify");
}

// Verification has to fail closed: a success status without a JSON body is rejected just as a
// refusal is.
TEST_F(Participants, VerifyGrantFailsUnlessTheCloudAccepts) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Tells the two kinds of failure apart: true when the status was a success but the body
    // unreadable, false when the status itself refused.
    bool json_failure;
  };
  const std::vector<Case> cases = {
      {"no content", 204, "", true},
      {"not json", 200, "accepted", true},
      {"refused", 403, R"({"error":{"code":"management_forbidden","message":"bad grant"}})", false},
      {"unknown agent", 404, "", false},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    const auto verified = run_awaitable(backend.verify_agent_management_grant("g", "s", "r", "q"));
    ASSERT_FALSE(verified) << c.name;
    // Compares two booleans, so the check also fails when a refusal is wrongly reported as a Json
    // error.
    EXPECT_EQ(failed_with<Json>(verified) != nullptr, c.json_failure) << c.name;
  }
}

// The ids are passed on as listed, neither sorted nor freed of repeats: m-2, m-1, m-2 comes back
// with three entries. An empty list is a valid result.
TEST_F(Participants, ListAdminMembersKeepsTheCloudsOrder) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"items":["m-2","m-1","m-2"],"next":null})", {"m-2", "m-1", "m-2"}},
      {R"({"items":[]})", {}},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto ids = run_awaitable(backend.list_agent_admin_member_actor_ids("agent 1"));
    ASSERT_TRUE(ids) << c.answer << ": " << ids.error().message();
    EXPECT_EQ(*ids, c.ids) << c.answer;
  }
  for (const RecordedRequest& sent : api_requests()) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/v1/agents/agent%201/admin-members");
    EXPECT_EQ(header_names(sent), kGetHeaders);
  }
}

// One entry that isn't a string fails the whole call, so a caller never gets a shortened admin
// list. A missing or null `items` isn't taken as an empty list either.
TEST_F(Participants, ListAdminMembersFailsOnAnUnreadableAnswer) {
  struct Case {
    std::string answer;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `items`"},
      {R"({"items":null})", ""},
      {R"({"items":["m-1",2]})", ""},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto ids = run_awaitable(backend.list_agent_admin_member_actor_ids("agent-1"));
    ASSERT_NE(failed_with<Json>(ids), nullptr) << c.answer;
    EXPECT_NE(ids.error().message().find(c.message_part), std::string::npos)
        << c.answer << ": " << ids.error().message();
  }
  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.list_agent_admin_member_actor_ids("agent-1"))),
            nullptr);
}

}  // namespace
}  // namespace keshd::backend::cloud_api

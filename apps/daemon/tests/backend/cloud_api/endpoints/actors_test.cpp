// The actor directory, agent types and agent defaults against a loopback
// cloud.

#include <gtest/gtest.h>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "backend/records/actor_directory.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;
using records::ActorDirectoryRow;

// Runs the actor, agent-type and agent-default calls of the client against scripted answers, and
// checks both the result of each call and the request it put on the wire. Each test builds a
// backend from the fixture's config, queues one answer per expected API request, runs the calls,
// then reads the recorded requests back by target. Answers must be queued before the call that
// consumes them, in the same order as the calls. Header names are listed in the order sent and
// compared with the two lists below, so a header that is added, dropped, moved or spelled in
// another case fails a test.
std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    names.push_back(name);
  return names;
}

// For requests with a JSON body. The lower-case names come first, then Host and Content-Length;
// the comparison is exact in order and case.
const std::vector<std::string> kWithBody = {"authorization", "x-request-id", "content-type", "Host",
                                            "Content-Length"};
// For a GET: no body, so neither a content type nor a length.
const std::vector<std::string> kBare = {"authorization", "x-request-id", "Host"};

class CloudActors : public CloudTest {};

TEST_F(CloudActors, ActorsByIdsPostsTheIdsAndTheTeam) {
  CloudApiBackend backend = make_backend();
  // The answer is uneven on purpose: an unknown field, a null name, missing kinds, a-1 twice, and
  // no row for the requested a-3.
  script.enqueue_api(json(200, R"({"items":[
      {"id":"a-2","displayName":"Ada","kind":"agent","extra":1},
      {"id":"a-1","displayName":null},
      {"id":"a-1","kind":"member"}]})"));
  const std::vector<std::string> ids = {"a-1", "a-2", "a-3"};
  auto rows = run_awaitable(backend.get_actors_by_ids(ids));
  ASSERT_TRUE(rows) << rows.error().message();
  // Rows keep the cloud's order, not the order of the ids asked for. Both a-1 rows survive, a-3 is
  // simply absent, and null and missing fields both become nullopt.
  EXPECT_EQ(*rows, (std::vector<ActorDirectoryRow>{
                       {.id = "a-2", .display_name = "Ada", .kind = "agent"},
                       {.id = "a-1", .display_name = std::nullopt, .kind = std::nullopt},
                       {.id = "a-1", .display_name = std::nullopt, .kind = "member"},
                   }));

  const auto sent = requests_to("/v1/actors/by-ids");
  // Three ids travel in one request, not one request per id.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(header_names(sent[0]), kWithBody);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"actorIds":["a-1","a-2","a-3"],"teamId":"team-1"})");
}

TEST_F(CloudActors, ActorsByIdsWithNoIdsSendsNothing) {
  CloudApiBackend backend = make_backend();
  auto rows = run_awaitable(backend.get_actors_by_ids({}));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  // This looks at every request the server recorded, so an empty id list must not even cause a
  // token refresh.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudActors, ActorsByIdsFailures) {
  CloudApiBackend backend = make_backend();
  const std::vector<std::string> ids = {"a-1"};
  struct Case {
    CannedResponse answer;
    // Despite its name, this is searched for anywhere in the message, which leaves room for a
    // prefix such as "json error: ".
    std::string display_start;
  };
  // The first three answers have status 200 and fail while decoding: no list, an item without an
  // id, an id of the wrong type. The last fails on its status.
  const std::vector<Case> cases = {
      {json(200, "{}"), "missing field `items`"},
      {json(200, R"({"items":[{"displayName":"x"}]})"), "missing field `id`"},
      {json(200, R"({"items":[{"id":7}]})"), "invalid type"},
      {json(404, R"({"error":{"message":"no team"}})"), "not found: no team"},
  };
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto rows = run_awaitable(backend.get_actors_by_ids(ids));
    ASSERT_FALSE(rows) << c.display_start;
    EXPECT_NE(rows.error().message().find(c.display_start), std::string::npos) << rows.error().message();
  }
}

TEST_F(CloudActors, EnsureAgentTypesPostsTheTypesOnce) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  // The quotes in the second type show that names are escaped when the body is built.
  const std::vector<std::string> types = {"pi", "claude \"code\""};
  struct Case {
    std::optional<std::string_view> default_type;
    CannedResponse answer;
    std::string body;
  };
  // Both answers count as success, a 204 and a 200 whose body is not JSON, so the success body is
  // not decoded. A missing default type is sent as an explicit null instead of being left out.
  const std::vector<Case> cases = {
      {"pi",
       {.status = 204, .headers = {}, .body = ""},
       R"({"supportedTypes":["pi","claude \"code\""],"defaultAgentType":"pi"})"},
      {std::nullopt, json(200, "not json at all"),
       R"({"supportedTypes":["pi","claude \"code\""],"defaultAgentType":null})"},
  };
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto ensured = run_awaitable(backend.ensure_agent_types(types, c.default_type));
    ASSERT_TRUE(ensured) << c.body << ": " << ensured.error().message();
  }
  const auto sent = requests_to("/v1/agents/types/ensure");
  // Must hold before the loop below indexes sent by case. The calls ran one after another, so
  // sent[i] belongs to cases[i].
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(header_names(sent[i]), kWithBody);
    EXPECT_EQ(sent[i].header("authorization"), "Bearer AT-SECRET-1");
    EXPECT_EQ(sent[i].body, cases[i].body);
  }
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(CloudActors, EnsureAgentTypesReturnsErrorsWithoutARetry) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  struct Case {
    CannedResponse answer;
    std::string display;
  };
  // Three ways to build the message: a 401 becomes an auth error, a JSON error body supplies its
  // code and message, and a body that is not JSON falls back to the status line with no code.
  const std::vector<Case> cases = {
      {json(401, R"({"error":{"message":"expired"}})"), "auth error: expired"},
      {json(400, R"({"error":{"code":"bad_type","message":"unknown type"}})"),
       "cloud_api provider error: Some(\"bad_type\"): unknown type"},
      {json(500, "oops"),
       "cloud_api provider error: None: Cloud API request failed with status 500 Internal Server Error"},
  };
  const std::vector<std::string> types = {"pi"};
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto ensured = run_awaitable(backend.ensure_agent_types(types, std::nullopt));
    ASSERT_FALSE(ensured) << c.display;
    EXPECT_EQ(ensured.error().message(), c.display);
  }
  // One request per case, so neither the 401 nor the 500 was tried again.
  EXPECT_EQ(requests_to("/v1/agents/types/ensure").size(), cases.size());
  // A single refresh served all the cases. The 401 came first and neither dropped the cached token
  // nor fetched a new one.
  EXPECT_EQ(refreshes().size(), 1u);
  EXPECT_EQ(backend.cached_access_token(), "AT-SECRET-1");
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(CloudActors, AgentDefaultsTakeTheFirstItemOfTheAgent) {
  CloudApiBackend backend = make_backend();
  struct Case {
    std::string answer;
    std::optional<std::string> agent_type, workspace;
  };
  // The first item whose id matches exactly decides alone. In the second case that item holds just
  // the workspace, so the type stays nullopt although a later item with the same id has "pi":
  // items are not merged. "AG 1/X" does not match "ag 1/x", and no match gives empty defaults, not
  // an error.
  const std::vector<Case> cases = {
      {R"({"items":[{"id":"ag 1/x","defaultAgentType":"pi","defaultWorkspaceId":"w-1"}]})", "pi", "w-1"},
      {R"({"items":[{"id":"ag 1/x","defaultWorkspaceId":"w-1"},{"id":"ag 1/x","defaultAgentType":"pi"}]})",
       std::nullopt, "w-1"},
      {R"({"items":[{"id":"other","defaultAgentType":"pi"},{"id":"AG 1/X","defaultAgentType":"pi"}]})",
       std::nullopt, std::nullopt},
      {R"({"items":[]})", std::nullopt, std::nullopt},
      {R"({"items":[{"id":"ag 1/x","defaultAgentType":null,"defaultWorkspaceId":null}],"next":1})",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, c.answer));
    auto defaults = run_awaitable(backend.get_agent_defaults("ag 1/x"));
    ASSERT_TRUE(defaults) << c.answer << ": " << defaults.error().message();
    EXPECT_EQ(defaults->default_agent_type, c.agent_type) << c.answer;
    EXPECT_EQ(defaults->default_workspace_id, c.workspace) << c.answer;
  }
  // In the query value the space becomes %20 and the slash %2F.
  const auto sent = requests_to("/v1/runtime/agent-defaults?agentId=ag%201%2Fx");
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(header_names(sent[0]), kBare);

  // An empty list is fine, but a missing list or an item without an id is a decode error, even
  // when that item's other fields are usable.
  for (const std::string body : {"{}", R"({"items":[{"defaultAgentType":"pi"}]})"}) {
    script.enqueue_api(json(200, body));
    EXPECT_FALSE(run_awaitable(backend.get_agent_defaults("ag 1/x"))) << body;
  }
  // A 404 stays an error and is not turned into empty defaults.
  script.enqueue_api(json(404, R"({"error":{"message":"no agent"}})"));
  auto missing = run_awaitable(backend.get_agent_defaults("ag 1/x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: no agent");
}

TEST_F(CloudActors, EffectiveDefaultAgent) {
  CloudApiBackend backend = make_backend();
  struct Case {
    std::string answer;
    std::optional<std::string> agent;
  };
  // Null and a missing field both mean that there is no default agent.
  const std::vector<Case> cases = {
      {R"({"defaultAgentId":"ag-1"})", "ag-1"},
      {R"({"defaultAgentId":null})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, c.answer));
    auto agent = run_awaitable(backend.get_effective_default_agent("t/1"));
    ASSERT_TRUE(agent) << c.answer << ": " << agent.error().message();
    EXPECT_EQ(*agent, c.agent) << c.answer;
  }
  // The slash in "t/1" is sent as %2F, so the team id stays one path segment.
  const auto sent = requests_to("/v1/teams/t%2F1/members/me/effective-default-agent");
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(header_names(sent[0]), kBare);

  script.enqueue_api(json(404, ""));
  auto missing = run_awaitable(backend.get_effective_default_agent("t/1"));
  ASSERT_FALSE(missing);
  // The first "not found" is the prefix of the error kind; the second is the fallback text for an
  // empty body.
  EXPECT_EQ(missing.error().message(), "not found: not found");
}

TEST_F(CloudActors, SetDefaultWorkspacePatchesTheClientsOwnAgent) {
  // Must be set before make_backend, which builds the client from this config.
  config.actor_id = "actor 1";
  CloudApiBackend backend = make_backend();
  // A body that is not JSON still counts as success, since the status decides.
  script.enqueue_api(json(200, "ignored"));
  auto set = run_awaitable(backend.set_agent_default_workspace("w/1"));
  ASSERT_TRUE(set) << set.error().message();

  // The caller passes just the workspace; the agent in the path is the configured actor id, with
  // its space encoded.
  const auto sent = requests_to("/v1/agents/actor%201/defaults");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(header_names(sent[0]), kWithBody);
  // The slash is left alone here, since URL encoding applies to the path and not to the JSON body.
  EXPECT_EQ(sent[0].body, R"({"defaultWorkspaceId":"w/1"})");

  // A 403 is reported as a provider error with its code, unlike a 401, which becomes an auth
  // error.
  script.enqueue_api(json(403, R"({"error":{"code":"forbidden","message":"not yours"}})"));
  auto refused = run_awaitable(backend.set_agent_default_workspace("w/1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud_api provider error: Some(\"forbidden\"): not yours");
}

}  // namespace
}  // namespace keshd::backend::cloud_api

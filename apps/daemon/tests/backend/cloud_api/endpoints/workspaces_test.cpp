// The workspace operations: registering one, looking some up by id, and the
// paged listing of a team's (or an agent's) workspaces.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "backend/records/workspace.hpp"
#include "fakes/run_awaitable.hpp"
#include "team_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using keshd::testing::run_awaitable_within;
using records::WorkspaceRow;
using namespace testing;

// Adds nothing to the base; it only gives these tests a suite name of their own.
class WorkspaceEndpoints : public EndpointTest {};

TEST_F(WorkspaceEndpoints, UpsertBodyLeavesOutWhatTheArgumentLacks) {
  struct Case {
    const char* name;
    WorkspaceUpsert workspace;
    std::string body;
  };
  // An absent id or path is left out of the body, while archived is written even when false. The
  // path is sent a second time as slug, so "/p q" appears under both keys. What counts is whether
  // a path was given, not whether it has text: an empty one still yields both keys.
  const std::vector<Case> cases = {
      {"bare",
       {.team_id = "t", .agent_id = "a", .name = "n"},
       R"({"teamId":"t","agentId":"a","name":"n","archived":false})"},
      {"everything",
       {.id = "w1", .team_id = "t", .agent_id = "a", .name = "n \"q\"", .path = "/p q", .archived = true},
       R"({"id":"w1","teamId":"t","agentId":"a","name":"n \"q\"","path":"/p q","slug":"/p q","archived":true})"},
      {"empty path still sent",
       {.team_id = "t", .agent_id = "a", .name = "n", .path = ""},
       R"({"teamId":"t","agentId":"a","name":"n","path":"","slug":"","archived":false})"},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, R"({"id":"w9"})"));
    auto row = run_awaitable(backend.upsert_workspace(c.workspace));
    ASSERT_TRUE(row) << c.name << ": " << row.error().message();
    // The loop relies on only_request giving the request of this pass, not one of an earlier case.
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "POST") << c.name;
    EXPECT_EQ(request.target, "/v1/workspaces") << c.name;
    expect_json_body(request, c.body);
  }
}

TEST_F(WorkspaceEndpoints, UpsertRowTakesIdAndPathFromTheAnswerAndTheRestFromTheArgument) {
  struct Case {
    const char* answer;
    std::optional<std::string> path;
  };
  // The answer's path wins, then its slug, then nothing; a null path counts as absent. The
  // argument's own "/mine" is not a fallback: with neither key in the answer the row has no path.
  // A name in the answer is ignored.
  const std::vector<Case> cases = {
      {R"({"id":"w1","path":"/p","slug":"s","name":"ignored"})", "/p"},
      {R"({"id":"w1","slug":"s"})", "s"},
      {R"({"id":"w1","path":null,"slug":"s"})", "s"},
      {R"({"id":"w1"})", std::nullopt},
  };
  const WorkspaceUpsert workspace{.team_id = "t", .agent_id = "a", .name = "n", .path = "/mine"};
  for (const Case& c : cases) {
    script.enqueue_api(json(200, c.answer));
    auto row = run_awaitable(backend.upsert_workspace(workspace));
    ASSERT_TRUE(row) << c.answer << ": " << row.error().message();
    EXPECT_EQ(*row,
              (WorkspaceRow{.id = "w1", .team_id = "t", .path = c.path, .agent_id = "a", .archived = false}))
        << c.answer;
  }
  // The id has no substitute in the argument, so a 200 without one is a JSON error and not a row
  // with an empty id.
  script.enqueue_api(json(200, R"({"path":"/p"})"));
  auto no_id = run_awaitable(backend.upsert_workspace(workspace));
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(is<kinds::Json>(no_id.error())) << no_id.error().message();

  // An empty 404 keeps its own error kind, so callers can tell it from a malformed answer.
  script.enqueue_api(json(404, ""));
  auto missing = run_awaitable(backend.upsert_workspace(workspace));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<kinds::NotFound>(missing.error()));
}

// No answer is queued, as none may be needed: an empty list of ids is settled locally, without
// even a token request to the cloud.
TEST_F(WorkspaceEndpoints, LookupOfNoIdsSendsNothing) {
  auto rows = run_awaitable(backend.get_workspaces_by_ids({}));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(WorkspaceEndpoints, LookupSendsTheOwnTeamAndStampsItOnEveryRow) {
  // The first row claims team "other" and must still come out as "team-1". It also has both path
  // and slug, of which path wins; the second has only a slug, and the third shows the defaults of
  // a row with nothing but an id.
  script.enqueue_api(json(200, R"({"items":[{"id":"b","teamId":"other","path":"/b","slug":"sb",)"
                               R"("agentId":"a1","archived":true},{"id":"a","slug":"sa","agentId":null},)"
                               R"({"id":"c"}],"nextCursor":"x"})"));
  // The third id travels in a JSON body, so its space is not percent-escaped as it would be in a
  // query. The answer holds "c" instead of "c d", which shows that rows are taken as they come and
  // not matched against the ids asked for.
  const std::vector<std::string> ids = {"b", "a", "c d"};
  auto rows = run_awaitable(backend.get_workspaces_by_ids(ids));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<WorkspaceRow>{
                       {.id = "b", .team_id = "team-1", .path = "/b", .agent_id = "a1", .archived = true},
                       {.id = "a", .team_id = "team-1", .path = "sa"},
                       {.id = "c", .team_id = "team-1"},
                   }));
  // A single request, although the answer carried a nextCursor: unlike the listings, a lookup does
  // not page.
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/workspaces/by-ids");
  expect_json_body(request, R"({"teamId":"team-1","ids":["b","a","c d"]})");

  // Missing items, a row without id and a number for archived. One bad row fails the whole lookup;
  // it is not skipped.
  for (const char* answer :
       {R"({})", R"({"items":[{"path":"/x"}]})", R"({"items":[{"id":"x","archived":1}]})"}) {
    script.enqueue_api(json(200, answer));
    auto failed = run_awaitable(backend.get_workspaces_by_ids(ids));
    ASSERT_FALSE(failed) << answer;
    EXPECT_TRUE(is<kinds::Json>(failed.error())) << failed.error().message();
  }
}

// The rows of a listing. One that keeps asking for pages fails the test
// after a wait generous for a loaded machine, not at ctest's time-out.
std::expected<std::vector<WorkspaceRow>, BackendError> listed(Pending<std::vector<WorkspaceRow>> listing) {
  return run_awaitable_within(std::chrono::seconds(30), std::move(listing));
}

// Builds the smallest row a listing accepts. Both arguments are pasted in unescaped, so they must
// not contain quotes or backslashes.
std::string item(const std::string& id, const std::string& team = "t") {
  return R"({"id":")" + id + R"(","teamId":")" + team + R"("})";
}

TEST_F(WorkspaceEndpoints, ListingOfOnePageSendsOneRequest) {
  script.enqueue_api(json(
      200,
      R"({"items":[{"id":"w1","teamId":"x","slug":"s","agentId":"a","archived":true},)" + item("w2") + "]}"));
  auto rows = listed(backend.get_workspaces_by_team("team 1&x"));
  ASSERT_TRUE(rows) << rows.error().message();
  // Here each row keeps the team of the answer, "x" and "t", although the listing asked for "team
  // 1&x". That is the opposite of the lookup by ids, which stamps its own team.
  EXPECT_EQ(*rows, (std::vector<WorkspaceRow>{
                       {.id = "w1", .team_id = "x", .path = "s", .agent_id = "a", .archived = true},
                       {.id = "w2", .team_id = "t"},
                   }));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "GET");
  // The ampersand must be escaped as %26, or the server would read the rest of the team id as
  // another parameter.
  EXPECT_EQ(request.target, "/v1/workspaces?teamId=team%201%26x&limit=200");
  expect_no_body(request);
}

TEST_F(WorkspaceEndpoints, ListingFollowsTheCursorsThroughEveryPage) {
  // The middle page is empty but has a cursor, so it must not end the listing; only the null
  // cursor of the third page does.
  script.enqueue_api(json(200, R"({"items":[)" + item("w1") + R"(],"nextCursor":"c 1"})"));
  script.enqueue_api(json(200, R"({"items":[],"nextCursor":"c/2"})"));
  script.enqueue_api(json(200, R"({"items":[)" + item("w2") + "," + item("w3") + R"(],"nextCursor":null})"));
  auto rows = listed(backend.get_workspaces_by_agent("t", "agent 1"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows,
            (std::vector<WorkspaceRow>{
                {.id = "w1", .team_id = "t"}, {.id = "w2", .team_id = "t"}, {.id = "w3", .team_id = "t"}}));
  std::vector<std::string> targets;
  for (const RecordedRequest& request : new_requests()) {
    EXPECT_EQ(request.method, "GET");
    targets.push_back(request.target);
  }
  // The first request has no cursor. Later ones repeat the team, limit and agent and add the
  // cursor last, escaped like every other value: "c/2" becomes c%2F2.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/v1/workspaces?teamId=t&limit=200&agentId=agent%201",
                         "/v1/workspaces?teamId=t&limit=200&agentId=agent%201&cursor=c%201",
                         "/v1/workspaces?teamId=t&limit=200&agentId=agent%201&cursor=c%2F2",
                     }));
}

TEST_F(WorkspaceEndpoints, AFailedPageFailsTheWholeListing) {
  struct Case {
    const char* name;
    CannedResponse second_page;
  };
  // Each is the second page, after a good first one, so rows already read must not be returned as
  // if they were all. A 404 here is an error as well, not the end of the list. The last case shows
  // that a listing needs teamId in each row, which the lookup by ids does without.
  const std::vector<Case> cases = {
      {"status", json(500, R"({"error":{"code":"boom","message":"down"}})")},
      {"404", json(404, "")},
      {"no items", json(200, R"({"nextCursor":"z"})")},
      {"item without team", json(200, R"({"items":[{"id":"w"}]})")},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, R"({"items":[)" + item("w1") + R"(],"nextCursor":"c"})"));
    script.enqueue_api(c.second_page);
    auto rows = listed(backend.get_workspaces_by_team("t"));
    ASSERT_FALSE(rows) << c.name;
    // Two requests mean that the failed page is neither retried nor passed over, even where it
    // names a further cursor "z".
    EXPECT_EQ(new_requests().size(), 2u) << c.name;
  }
}

// A cloud that keeps answering with a cursor the listing already sent would
// be asked forever: the listing ends there with the rows it has.
TEST_F(WorkspaceEndpoints, ARepeatedCursorEndsTheListing) {
  // The same answer for every request. The first goes out without a cursor and learns "same"; the
  // second sends it and is told "same" again, which ends the listing. That makes two pages with
  // one row each, and the row "w" is kept twice: rows are not made unique by id.
  script.set_api_default(json(200, R"({"items":[)" + item("w") + R"(],"nextCursor":"same"})"));
  auto rows = listed(backend.get_workspaces_by_team("t"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(new_requests().size(), 2u);

  // A cycle through two cursors ends when the first comes back.
  script.enqueue_api(json(200, R"({"items":[)" + item("w1") + R"(],"nextCursor":"a"})"));
  script.enqueue_api(json(200, R"({"items":[)" + item("w2") + R"(],"nextCursor":"b"})"));
  // The requests carry no cursor, then "a", then "b", whose answer leads back to "a". A comparison
  // with only the cursor sent last would see "b" followed by "a" and go on, so all cursors sent so
  // far have to be remembered.
  script.enqueue_api(json(200, R"({"items":[)" + item("w3") + R"(],"nextCursor":"a"})"));
  auto cycle = listed(backend.get_workspaces_by_team("t"));
  ASSERT_TRUE(cycle) << cycle.error().message();
  EXPECT_EQ(cycle->size(), 3u);
  EXPECT_EQ(new_requests().size(), 3u);
}

}  // namespace
}  // namespace keshd::backend::cloud_api

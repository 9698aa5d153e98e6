// Workspace answers: what each reads, the rows they become (path from
// "path", else "slug"), and the paging of the team's workspace list.

#include "backend/cloud_api/answers/workspaces.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/run_awaitable.hpp"
#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using records::WorkspaceRow;
using testing::read_failure;
using testing::read_ok;

// One workspace item as JSON and the row it must turn into.
struct RowCase {
  std::string name;
  std::string item;  // one item of a workspace page
  WorkspaceRow row;
};

TEST(CloudWorkspaceAnswers, PageItemsBecomeRows) {
  // Only a missing or null path lets the slug in; an empty path counts as given and is kept. For
  // example, path "" with slug "site" yields "", while slug "site" alone yields "site". Texts are
  // not trimmed, and an empty agent id stays an empty text instead of becoming unset.
  const std::vector<RowCase> cases = {
      {"slug stands in for a missing path",
       R"({"id":"w1","teamId":"t1","slug":"site"})",
       {.id = "w1", .team_id = "t1", .path = "site", .agent_id = std::nullopt, .archived = false}},
      {"an empty path wins over the slug",
       R"({"id":"w1","teamId":"t1","path":"","slug":"site"})",
       {.id = "w1", .team_id = "t1", .path = "", .agent_id = std::nullopt, .archived = false}},
      {"neither path nor slug",
       R"({"id":"w1","teamId":"t1","path":null})",
       {.id = "w1", .team_id = "t1", .path = std::nullopt, .agent_id = std::nullopt, .archived = false}},
      {"every member",
       R"({"agentId":"a1","archived":true,"slug":"s","path":"/p","teamId":"t1","id":"w1"})",
       {.id = "w1", .team_id = "t1", .path = "/p", .agent_id = "a1", .archived = true}},
      {"texts taken as sent",
       R"({"id":"","teamId":" T ","path":" /p ","agentId":""})",
       {.id = "", .team_id = " T ", .path = " /p ", .agent_id = "", .archived = false}},
  };
  for (const auto& c : cases) {
    // The item is wrapped in a page without nextCursor, so the cursor must come back unset.
    auto page = read_ok<list_workspaces_page::Page>(R"({"items":[)" + c.item + "]}");
    EXPECT_FALSE(page.next_cursor) << c.name;
    // The page is moved into workspace_rows, so the cursor has to be checked before this call and
    // page not used after it.
    EXPECT_EQ(list_workspaces_page::workspace_rows(std::move(page)), std::vector<WorkspaceRow>{c.row})
        << c.name;
  }
}

TEST(CloudWorkspaceAnswers, RefusedAnswers) {
  // archived reads as false when it is left out, yet null is refused rather than taken as false.
  EXPECT_EQ(
      read_failure<list_workspaces_page::Page>(R"({"items":[{"id":"w","teamId":"t","archived":null}]})"),
      "invalid type: null, expected a boolean at line 1 column 48");
  // A repeated known member is refused even though the values differ; neither the first nor the
  // last one wins.
  EXPECT_EQ(read_failure<list_workspaces_page::Page>(R"({"items":[{"id":"w","id":"x","teamId":"t"}]})"),
            "duplicate field `id` at line 1 column 24");
  EXPECT_EQ(read_failure<list_workspaces_page::Page>(R"({"items":[],"nextCursor":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 26");
  EXPECT_EQ(read_failure<get_workspaces_by_ids::Resp>("{}"), "missing field `items` at line 1 column 2");
  // The answer by ids needs an id in its items but no teamId, as the rows test below shows.
  EXPECT_EQ(read_failure<get_workspaces_by_ids::Resp>(R"({"items":[{"teamId":"t"}]})"),
            "missing field `id` at line 1 column 24");
  EXPECT_EQ(read_failure<upsert_workspace::Resp>(R"({"path":"/p"})"),
            "missing field `id` at line 1 column 13");
  EXPECT_EQ(read_failure<upsert_workspace::Resp>(R"({"id":"w","id":"w"})"),
            "duplicate field `id` at line 1 column 14");
}

TEST(CloudWorkspaceAnswers, RowsByIdCarryTheClientsTeam) {
  // The first item names team "other" and the second names none; both rows must carry "mine", the
  // team passed by the caller. The second also takes its path from the slug.
  auto answer = read_ok<get_workspaces_by_ids::Resp>(
      R"({"items":[{"id":"w2","teamId":"other","path":"/b","archived":true},{"id":"w1","slug":"s","agentId":"a"}]})");
  EXPECT_EQ(get_workspaces_by_ids::workspace_rows(std::move(answer), "mine"),
            (std::vector<WorkspaceRow>{
                {.id = "w2", .team_id = "mine", .path = "/b", .agent_id = std::nullopt, .archived = true},
                {.id = "w1", .team_id = "mine", .path = "s", .agent_id = "a", .archived = false},
            }));
}

TEST(CloudWorkspaceAnswers, AnUpsertTakesTeamAgentAndArchivedFromTheRequest) {
  // The answer contradicts the request on team and archived so that a mix-up would show. The row
  // keeps "t1", "a1" and true from the arguments and takes only the id and the path, here from the
  // slug, from the answer.
  auto answer = read_ok<upsert_workspace::Resp>(R"({"id":"w9","slug":"s","teamId":"x","archived":false})");
  EXPECT_EQ(upsert_workspace::workspace_row(std::move(answer), "t1", "a1", true),
            (WorkspaceRow{.id = "w9", .team_id = "t1", .path = "s", .agent_id = "a1", .archived = true}));
}

}  // namespace
}  // namespace keshd::backend::cloud_api

// Workspace answers: what each reads, the rows they become (path from
// "path", else "slug"), and the paging of the team's workspace list.

#include "backend/cloud_api/answers/workspaces.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/cloud_api/answers/workspace_paging.hpp"
#include "fakes/run_awaitable.hpp"
#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using records::WorkspaceRow;
using testing::read_failure;
using testing::read_ok;

struct RowCase {
  std::string name;
  std::string item;  // one item of a workspace page
  WorkspaceRow row;
};

TEST(CloudWorkspaceAnswers, PageItemsBecomeRows) {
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
    auto page = read_ok<list_workspaces_page::Page>(R"({"items":[)" + c.item + "]}");
    EXPECT_FALSE(page.next_cursor) << c.name;
    EXPECT_EQ(list_workspaces_page::workspace_rows(std::move(page)), std::vector<WorkspaceRow>{c.row})
        << c.name;
  }
}

TEST(CloudWorkspaceAnswers, RefusedAnswers) {
  EXPECT_EQ(
      read_failure<list_workspaces_page::Page>(R"({"items":[{"id":"w","teamId":"t","archived":null}]})"),
      "invalid type: null, expected a boolean at line 1 column 48");
  EXPECT_EQ(read_failure<list_workspaces_page::Page>(R"({"items":[{"id":"w","id":"x","teamId":"t"}]})"),
            "duplicate field `id` at line 1 column 24");
  EXPECT_EQ(read_failure<list_workspaces_page::Page>(R"({"items":[],"nextCursor":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 26");
  EXPECT_EQ(read_failure<get_workspaces_by_ids::Resp>("{}"), "missing field `items` at line 1 column 2");
  EXPECT_EQ(read_failure<get_workspaces_by_ids::Resp>(R"({"items":[{"teamId":"t"}]})"),
            "missing field `id` at line 1 column 24");
  EXPECT_EQ(read_failure<upsert_workspace::Resp>(R"({"path":"/p"})"),
            "missing field `id` at line 1 column 13");
  EXPECT_EQ(read_failure<upsert_workspace::Resp>(R"({"id":"w","id":"w"})"),
            "duplicate field `id` at line 1 column 14");
}

TEST(CloudWorkspaceAnswers, RowsByIdCarryTheClientsTeam) {
  auto answer = read_ok<get_workspaces_by_ids::Resp>(
      R"({"items":[{"id":"w2","teamId":"other","path":"/b","archived":true},{"id":"w1","slug":"s","agentId":"a"}]})");
  EXPECT_EQ(get_workspaces_by_ids::workspace_rows(std::move(answer), "mine"),
            (std::vector<WorkspaceRow>{
                {.id = "w2", .team_id = "mine", .path = "/b", .agent_id = std::nullopt, .archived = true},
                {.id = "w1", .team_id = "mine", .path = "s", .agent_id = "a", .archived = false},
            }));
}

TEST(CloudWorkspaceAnswers, AnUpsertTakesTeamAgentAndArchivedFromTheRequest) {
  auto answer = read_ok<upsert_workspace::Resp>(R"({"id":"w9","slug":"s","teamId":"x","archived":false})");
  EXPECT_EQ(upsert_workspace::workspace_row(std::move(answer), "t1", "a1", true),
            (WorkspaceRow{.id = "w9", .team_id = "t1", .path = "s", .agent_id = "a1", .archived = true}));
}

// ---- paging ---------------------------------------------------------------

// Answers pages from a script and notes the cursor of each request.
struct ScriptedPages {
  std::vector<std::expected<std::string, BackendError>> answers;
  std::vector<std::optional<std::string>> cursors;

  std::vector<WorkspaceRow> rows_or_fail() {
    auto rows = run();
    if (!rows) ADD_FAILURE() << rows.error().message();
    return rows.value_or(std::vector<WorkspaceRow>{});
  }

  std::expected<std::vector<WorkspaceRow>, BackendError> run() {
    return keshd::testing::run_awaitable(
        list_all_workspace_pages([this](std::optional<std::string> cursor) -> Pending<std::string> {
          const std::size_t i = cursors.size();
          cursors.push_back(std::move(cursor));
          if (i >= answers.size())
            co_return std::unexpected(BackendError::validation("asked past the script"));
          co_return answers[i];
        }));
  }
};

WorkspaceRow row(std::string id) {
  return {
      .id = std::move(id), .team_id = "t", .path = std::nullopt, .agent_id = std::nullopt, .archived = false};
}

TEST(CloudWorkspacePaging, FollowsCursorsAsReceivedUntilThereIsNone) {
  ScriptedPages pages{.answers = {
                          R"({"items":[{"id":"a","teamId":"t"}],"nextCursor":"c1"})",
                          R"({"items":[],"nextCursor":""})",
                          R"({"items":[{"id":"b","teamId":"t"},{"id":"c","teamId":"t"}],"nextCursor":null})",
                      }};
  EXPECT_EQ(pages.rows_or_fail(), (std::vector<WorkspaceRow>{row("a"), row("b"), row("c")}));
  EXPECT_EQ(pages.cursors, (std::vector<std::optional<std::string>>{std::nullopt, "c1", ""}));
}

TEST(CloudWorkspacePaging, OnePageWithoutCursorEndsTheListing) {
  ScriptedPages pages{.answers = {R"({"items":[{"id":"a","teamId":"t"}]})"}};
  EXPECT_EQ(pages.rows_or_fail(), std::vector<WorkspaceRow>{row("a")});
  EXPECT_EQ(pages.cursors.size(), 1u);
}

TEST(CloudWorkspacePaging, AFailedPageFailsTheWholeListing) {
  ScriptedPages unreadable{.answers = {R"({"items":[{"id":"a","teamId":"t"}],"nextCursor":"c1"})", "{}"}};
  auto rows = unreadable.run();
  ASSERT_FALSE(rows);
  EXPECT_EQ(testing::json_message(rows.error()), "missing field `items` at line 1 column 2");

  ScriptedPages refused{.answers = {R"({"items":[{"id":"a","teamId":"t"}],"nextCursor":"c1"})",
                                    std::unexpected(BackendError::not_found("gone"))}};
  rows = refused.run();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "not found: gone");
}

}  // namespace
}  // namespace keshd::backend::cloud_api

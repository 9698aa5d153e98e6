// The team's registered workspaces: register or update one, look some up by
// id, and list those of a team or of one of its agents. Nothing is logged
// here, and no status is treated on its own (a 404 is an error like any
// other).

#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/cloud_api/answers/workspaces.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "backend/records/workspace.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {
namespace {

// The upsert body. The path goes out under "path" and "slug" alike; both are left out when
// there is none.
struct UpsertBody {
  std::optional<std::string> id;
  std::string team_id;
  std::string agent_id;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> slug;
  bool archived = false;

  static constexpr auto describe() {
    using R = UpsertBody;
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("id", &R::id).skip_if_none(), rec::field("teamId", &R::team_id),
                       rec::field("agentId", &R::agent_id), rec::field("name", &R::name),
                       rec::field("path", &R::path).skip_if_none(),
                       rec::field("slug", &R::slug).skip_if_none(), rec::field("archived", &R::archived));
  }
};

UpsertBody upsert_body(const WorkspaceUpsert& workspace) {
  std::optional<std::string> path;
  if (workspace.path) path.emplace(*workspace.path);
  std::optional<std::string> id;
  if (workspace.id) id.emplace(*workspace.id);
  return {.id = std::move(id),
          .team_id = std::string(workspace.team_id),
          .agent_id = std::string(workspace.agent_id),
          .name = std::string(workspace.name),
          .path = path,
          .slug = path,
          .archived = workspace.archived};
}

// The lookup body: the client's own team and the ids, in the caller's order.
struct LookupBody {
  std::string team_id;
  std::vector<std::string> ids;

  static constexpr auto describe() {
    using R = LookupBody;
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("teamId", &R::team_id), rec::field("ids", &R::ids));
  }
};

std::string listing_path(std::string_view team_id, const std::optional<std::string>& agent_id,
                         const std::optional<std::string>& cursor) {
  std::string path = "/v1/workspaces?teamId=" + percent_encode(team_id) + "&limit=200";
  if (agent_id) path += "&agentId=" + percent_encode(*agent_id);
  if (cursor) path += "&cursor=" + percent_encode(*cursor);
  return path;
}

}  // namespace

Pending<records::WorkspaceRow> CloudApiBackend::upsert_workspace(const WorkspaceUpsert& workspace) {
  const UpsertBody body = upsert_body(workspace);
  auto answer = co_await post<upsert_workspace::Resp>("/v1/workspaces", body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return upsert_workspace::workspace_row(std::move(*answer), body.team_id, body.agent_id, body.archived);
}

Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::get_workspaces_by_ids(
    std::span<const std::string> workspace_ids) {
  if (workspace_ids.empty()) co_return std::vector<records::WorkspaceRow>{};
  // The configured team, whatever the rows say.
  const LookupBody body{.team_id = shared_->config.team_id,
                        .ids = {workspace_ids.begin(), workspace_ids.end()}};
  auto answer = co_await post<get_workspaces_by_ids::Resp>("/v1/workspaces/by-ids", body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return get_workspaces_by_ids::workspace_rows(std::move(*answer), body.team_id);
}

Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::get_workspaces_by_team(
    std::string_view team_id) {
  co_return co_await list_workspaces_page(team_id, std::nullopt);
}

Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::get_workspaces_by_agent(
    std::string_view team_id, std::string_view agent_id) {
  co_return co_await list_workspaces_page(team_id, agent_id);
}

// A cloud that hands back a cursor it already gave would be asked the same
// pages forever: the listing ends there with the rows it has.
Pending<std::vector<records::WorkspaceRow>> CloudApiBackend::list_workspaces_page(
    std::string_view team_id, std::optional<std::string_view> agent_id) const {
  // Owned copies: the pages are asked over several suspensions.
  const std::string team(team_id);
  const std::optional<std::string> agent(agent_id);
  std::vector<records::WorkspaceRow> rows;
  std::set<std::string> sent_cursors;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = co_await get<list_workspaces_page::Page>(listing_path(team, agent, cursor));
    if (!page) co_return std::unexpected(std::move(page.error()));
    cursor = std::move(page->next_cursor);
    auto page_rows = list_workspaces_page::workspace_rows(std::move(*page));
    rows.insert(rows.end(), std::make_move_iterator(page_rows.begin()),
                std::make_move_iterator(page_rows.end()));
    if (!cursor || !sent_cursors.insert(*cursor).second) co_return rows;
  }
}

}  // namespace keshd::backend::cloud_api

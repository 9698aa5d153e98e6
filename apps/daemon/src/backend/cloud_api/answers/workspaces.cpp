/*
 * Builds the workspace rows of the Backend interface from three kinds of cloud answer: a page of
 * the list, an upsert and a lookup by ids. Each takes its answer by value and moves the strings
 * into the rows, keeping the answer's order, and all share one rule for the path.
 */
#include "backend/cloud_api/answers/workspaces.hpp"

#include <utility>

namespace keshd::backend::cloud_api {
namespace {

std::optional<std::string> path_or_slug(std::optional<std::string> path, std::optional<std::string> slug) {
  // Presence alone decides, so a path that is present but empty still wins over the slug.
  return path ? std::move(path) : std::move(slug);
}

}  // namespace

std::vector<records::WorkspaceRow> list_workspaces_page::workspace_rows(Page page) {
  std::vector<records::WorkspaceRow> rows;
  rows.reserve(page.items.size());
  // Consumes the items, which is why list_all_workspace_pages takes next_cursor out of the page
  // before handing it over.
  for (Item& item : page.items) {
    rows.push_back({.id = std::move(item.id),
                    .team_id = std::move(item.team_id),
                    .path = path_or_slug(std::move(item.path), std::move(item.slug)),
                    .agent_id = std::move(item.agent_id),
                    .archived = item.archived});
  }
  return rows;
}

records::WorkspaceRow upsert_workspace::workspace_row(Resp answer, std::string team_id, std::string agent_id,
                                                      bool archived) {
  // Only the id and path come from the answer; the caller supplies the team, agent and archived
  // flag.
  return {.id = std::move(answer.id),
          .team_id = std::move(team_id),
          .path = path_or_slug(std::move(answer.path), std::move(answer.slug)),
          .agent_id = std::move(agent_id),
          .archived = archived};
}

std::vector<records::WorkspaceRow> get_workspaces_by_ids::workspace_rows(Resp answer,
                                                                         const std::string& team_id) {
  std::vector<records::WorkspaceRow> rows;
  rows.reserve(answer.items.size());
  for (Item& item : answer.items) {
    // team_id is copied, not moved, because every row needs it.
    rows.push_back({.id = std::move(item.id),
                    .team_id = team_id,
                    .path = path_or_slug(std::move(item.path), std::move(item.slug)),
                    .agent_id = std::move(item.agent_id),
                    .archived = item.archived});
  }
  return rows;
}

}  // namespace keshd::backend::cloud_api

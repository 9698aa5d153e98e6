/*
 * Answers workspace questions from the cloud and, for the default and session lookups, from the
 * local resolver when the cloud gives no usable answer. The session lookup falls back on the
 * publish default, which may itself combine an id from the cloud with a path from the resolver. A
 * failed call counts as no answer; only the listing logs it.
 */
#include "daemon/server/peers_workspaces/lookups.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/peers_workspaces/add_workspace.hpp"
#include "workspace/paths.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::peers_workspaces {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "keshd::daemon::server::peers_workspaces";
}  // namespace

asio::awaitable<std::vector<kesh::WorkspaceInfo>> cloud_workspace_list(const Layout& layout,
                                                                       backend::Backend& backend) {
  std::vector<kesh::WorkspaceInfo> list;
  const std::string team_id = backend.team_id();
  // A blank team id gives an empty list with no cloud call and no log line.
  if (text::is_blank(team_id)) co_return list;
  auto rows = co_await backend.get_workspaces_by_agent(team_id, backend.actor_id());
  if (!rows) {
    log::warn(kLogTarget, "cloud_workspace_list: get_workspaces_by_agent failed: " + rows.error().message(),
              {{"team_id", team_id}});
    co_return list;
  }
  for (const auto& row : *rows) {
    // The dereference of row.path below relies on this check having turned away rows without a
    // path.
    auto listable = workspace::paths::listable_local_workspace(layout, row);
    if (!listable) continue;
    list.push_back(kesh::WorkspaceInfo{.workspace_id = row.id,
                                       .path = std::string(text::trim(*row.path)),
                                       .display_name = workspace_display_name(listable->path)});
  }
  co_return list;
}

asio::awaitable<PublishDefault> resolve_default_workspace_for_publish(
    backend::Backend& backend, workspace::resolver::WorkspaceResolver& resolver, std::string actor_id,
    std::optional<std::string> team_id) {
  PublishDefault result;
  auto defaults = co_await backend.get_agent_defaults(actor_id);
  if (defaults && defaults->default_workspace_id && !text::is_blank(*defaults->default_workspace_id)) {
    // The id is kept even if the resolver cannot find its folder; the path is then still empty and
    // the fallback below looks for one.
    result.workspace_id = std::string(text::trim(*defaults->default_workspace_id));
    auto resolved = co_await resolver.resolve(result.workspace_id);
    if (resolved) {
      std::string root = text::path_text(resolved->root);
      if (!text::is_blank(root)) result.path = std::string(text::trim(root));
    }
  }
  // The fallback fills only what is missing. With cloud id "w1" unresolved and a resolver default
  // at "/srv/app", the result is "w1" with "/srv/app"; without a cloud id, the id is looked up
  // from that root and stays empty if none is found.
  if (result.path.empty()) {
    auto identity = co_await resolver.resolve_default_workspace(actor_id, std::move(team_id));
    if (identity) {
      result.path = text::path_text(identity->root);
      if (result.workspace_id.empty()) {
        auto id = co_await resolver.id_for_path(identity->root);
        if (id) result.workspace_id = std::move(*id);
      }
    }
  }
  co_return result;
}

asio::awaitable<std::optional<std::string>> resolve_collab_workspace_id(
    backend::Backend& backend, workspace::resolver::WorkspaceResolver& resolver, std::string actor_id,
    std::optional<std::string> team_id, std::string session_id) {
  auto fetched = co_await backend.fetch_session_workspace(session_id, backend.actor_id());
  // A failed call, an absent value and a blank text all lead to the fallback.
  if (fetched && *fetched && !text::is_blank(**fetched)) co_return **fetched;
  PublishDefault fallback = co_await resolve_default_workspace_for_publish(
      backend, resolver, std::move(actor_id), std::move(team_id));
  // A publish default that has a path but no id still yields none here.
  if (text::is_blank(fallback.workspace_id)) co_return std::nullopt;
  co_return fallback.workspace_id;
}

}  // namespace keshd::daemon::server::peers_workspaces

#pragma GCC diagnostic pop

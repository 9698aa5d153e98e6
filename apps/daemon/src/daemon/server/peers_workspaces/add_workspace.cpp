/*
 * Registers a local folder in a fixed order: path checks, cloud upsert, cache invalidation, then
 * the follow-up work. The canonical path is what the cloud row, the watch and the map of recent
 * adds receive, so two spellings of one folder meet in one entry. That map lets a quick repeat
 * skip the follow-up work, and it is written only at the end. The first team sync is spawned
 * detached and may outlast the add.
 */
#include "daemon/server/peers_workspaces/add_workspace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "workspace/paths.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::peers_workspaces {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::peers_workspaces";

WorkspaceAddOutcome failed(std::string error) {
  return WorkspaceAddOutcome{.ok = false, .error = std::move(error), .workspace = std::nullopt};
}

WorkspaceAddOutcome added(kesh::WorkspaceInfo info) {
  return WorkspaceAddOutcome{.ok = true, .error = {}, .workspace = std::move(info)};
}

// Detached: owns everything it uses; the add does not wait for it.
asio::awaitable<void> initial_team_sync(
    std::function<asio::awaitable<std::expected<TeamSyncEnd, std::string>>(std::string)> sync_team,
    std::string team_id) {
  auto ended = co_await sync_team(team_id);
  if (!ended) {
    log::warn(kLogTarget, "initial team sync after workspace add failed (will retry via timer/self-heal)",
              {{"team_id", team_id}, {"error", ended.error()}});
  } else if (*ended == TeamSyncEnd::Skipped) {
    log::debug(kLogTarget, "initial team sync skipped (team_share.auto_sync disabled)",
               {{"team_id", team_id}});
  } else {
    log::info(kLogTarget, "initial team sync after workspace add complete", {{"team_id", team_id}});
  }
}

// Step 7: the new workspace becomes the agent's default when it has none.
asio::awaitable<void> default_if_none(backend::Backend& backend, const std::string& actor_id,
                                      const std::string& workspace_id, const std::string& path) {
  auto defaults = co_await backend.get_agent_defaults(actor_id);
  // A blank id from the cloud names no default.
  if (defaults && !text::is_blank(defaults->default_workspace_id.value_or(""))) co_return;
  auto set = co_await backend.set_agent_default_workspace(workspace_id);
  if (set) {
    log::info(kLogTarget, "workspace default set", {{"workspace_id", workspace_id}, {"path", path}});
  } else {
    log::warn(kLogTarget, "workspace default update failed: " + set.error().message(),
              {{"workspace_id", workspace_id}, {"path", path}});
  }
}

}  // namespace

// A trailing separator leaves filename() empty: "/srv/app/" gives "", and the parent "/srv/app"
// then yields "app". For "/" both attempts are empty, so the whole path serves as the name, as it
// does for a path ending in "..".
std::string workspace_display_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return text::path_text(path);
  return text::path_text(name);
}

// `context` is used after many suspensions, so the caller must keep it alive until the awaitable
// has finished.
asio::awaitable<WorkspaceAddOutcome> apply_add_workspace(WorkspaceAddContext& context, std::string path) {
  if (!workspace::paths::is_linkable_workspace_path(context.layout, path))
    co_return failed("workspace path must not be inside the daemon config directory (~/.keshd): " + path);
  std::error_code error;
  // With an error_code this overload returns false for a missing or unreadable path instead of
  // throwing, so those cases get the same reply as a plain file.
  if (!fs::is_directory(fs::path(path), error)) co_return failed("path is not a directory: " + path);
  // Resolves symlinks and dot parts: if "/srv/link" points to "/srv/app", the folder is stored,
  // and later recognised, as "/srv/app".
  fs::path canonical = fs::canonical(fs::path(path), error);
  if (error) co_return failed("canonicalize " + path + ": " + os_error_text(error));
  const std::string canonical_text = text::path_text(canonical);
  const std::string display_name = workspace_display_name(canonical);

  backend::Backend& backend = *context.backend;
  const std::string team_id = backend.team_id();
  const std::string actor_id = backend.actor_id();
  // `path` is a view into canonical_text, which must stay unchanged until the upsert has been
  // awaited. No id is sent; the workspace id comes from the returned row.
  backend::WorkspaceUpsert upsert{.id = std::nullopt,
                                  .team_id = team_id,
                                  .agent_id = actor_id,
                                  .name = display_name,
                                  .path = std::string_view(canonical_text),
                                  .slug = std::nullopt,
                                  .archived = false};
  auto row = co_await backend.upsert_workspace(upsert);
  if (!row) {
    std::string message = row.error().message();
    log::warn(kLogTarget, "workspace cloud upsert failed: " + message, {{"path", canonical_text}});
    co_return failed(std::move(message));
  }
  const std::string workspace_id = row->id;
  kesh::WorkspaceInfo info{
      .workspace_id = workspace_id, .path = canonical_text, .display_name = display_name};

  // Stands before the repeat check because a repeated add has also just written the cloud row.
  co_await context.resolver->invalidate();

  const auto now = context.now();
  prune_recent_adds(context.recent, now);
  // The workspace and team ids are compared too, so the same folder added for another team gets
  // the full follow-up. A repeat leaves added_at alone and does not extend the window: after a
  // full add at 0 s, one at 100 s stops here, and one at 130 s runs everything again.
  if (auto it = context.recent.find(canonical_text);
      it != context.recent.end() && it->second.covers(workspace_id, team_id, now)) {
    log::debug(kLogTarget, "workspace add repeated within TTL; skipping link/sync/prepare/prewarm",
               {{"workspace_id", workspace_id}, {"path", canonical_text}});
    co_return added(std::move(info));
  }

  co_await default_if_none(backend, actor_id, workspace_id, canonical_text);

  WorkspaceAddNeighbours& neighbours = context.neighbours;
  if (!text::is_blank(team_id)) {
    neighbours.materialize_team_link(team_id, canonical);
    // Testing sync_team first avoids reading the setting from disk when there is no sync to start.
    if (neighbours.sync_team && neighbours.team_share_auto_sync_enabled()) {
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, initial_team_sync(neighbours.sync_team, team_id), asio::detached);
    }
  }

  if (neighbours.upsert_watch) {
    // The team in the cloud row takes precedence; the backend's id stands in only when that one is
    // blank.
    WatchedWorkspace watched = WatchedWorkspace::create(
        workspace_id, canonical, text::is_blank(row->team_id) ? team_id : row->team_id);
    co_await neighbours.upsert_watch(std::move(watched));
  }

  log::info(kLogTarget, "workspace added", {{"workspace_id", workspace_id}, {"path", canonical_text}});

  if (auto prepared = neighbours.prepare_workspace(canonical); !prepared) {
    log::warn(kLogTarget, "prepare_workspace after workspace add failed",
              {{"path", canonical_text}, {"error", prepared.error()}});
  }

  // Follows prepare_workspace so that the agent host is warmed in a folder that has already been
  // through preparation.
  co_await neighbours.kick_prewarm(canonical_text, workspace_id);

  // The clock is read again here, so the window counts from the end of the add, not its start.
  // Failures that were only logged above do not prevent the entry, so a repeat within the window
  // does not retry them.
  context.recent[canonical_text] =
      RecentWorkspaceAdd{.workspace_id = workspace_id, .team_id = team_id, .added_at = context.now()};
  co_return added(std::move(info));
}

}  // namespace keshd::daemon::server::peers_workspaces

#pragma GCC diagnostic pop

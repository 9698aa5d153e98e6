/*
 * Works through start-up lists strictly one element at a time, prewarming agent hosts under the
 * runtime manager's lock and passing workspaces to the watch registry's upsert. Both coroutines
 * own their lists and move the strings out of them as they go.
 */
#include "daemon/server/periodic/startup_once.hpp"

#include <filesystem>
#include <optional>
#include <utility>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::periodic {

namespace asio = boost::asio;

asio::awaitable<void> run_startup_prewarm(std::shared_ptr<runtime::SharedRuntimeManager> manager,
                                          std::vector<StartupPrewarmEntry> entries) {
  if (entries.empty()) {
    auto locked = co_await manager->lock();
    // A failed lock gives up the whole prewarm, including the entries not yet reached, without
    // reporting it.
    if (!locked) co_return;
    co_await (*locked)->prewarm_agent_backend();
    co_return;
  }
  for (StartupPrewarmEntry& entry : entries) {
    // `locked` lives until the end of this iteration, so the lock covers the awaited prewarm below
    // and is released before the next entry asks for it, letting other users of the manager in
    // between.
    auto locked = co_await manager->lock();
    if (!locked) co_return;
    asio::awaitable<void> prewarm = (*locked)->prewarm_agent_backend_for_workspace(
        std::move(entry.workspace_id), std::move(entry.env), entry.force_env_override,
        std::filesystem::path(std::move(entry.worktree)));
    co_await std::move(prewarm);
  }
}

asio::awaitable<void> register_watched_workspaces(UpsertWatch upsert,
                                                  std::vector<kesh::WorkspaceInfo> workspaces,
                                                  std::string team_id) {
  for (kesh::WorkspaceInfo& info : workspaces) {
    // `team_id` is passed without a move because each later workspace needs it too.
    peers_workspaces::WatchedWorkspace watched = peers_workspaces::WatchedWorkspace::create(
        std::move(info.workspace_id), std::filesystem::path(std::move(info.path)), team_id);
    co_await upsert(std::move(watched));
  }
}

}  // namespace keshd::daemon::server::periodic

#pragma GCC diagnostic pop

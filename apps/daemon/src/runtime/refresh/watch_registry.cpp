/*
 * Holds the workspaces to be watched, keyed by path, and hands out copies, so readers never hold
 * the lock while they work. An upsert changes the table and then rings the wakeup, if one is set,
 * so that its owner can look again.
 */
#include "runtime/refresh/watch_registry.hpp"

#include "core/text.hpp"

namespace keshd::runtime::refresh {

namespace asio = boost::asio;

WatchedWorkspace WatchedWorkspace::create(std::string workspace_id, std::filesystem::path workspace_path,
                                          std::optional<std::string_view> team_id) {
  WatchedWorkspace workspace{.workspace_id = std::move(workspace_id),
                             .workspace_path = std::move(workspace_path),
                             .team_id = std::nullopt};
  if (team_id) {
    // A blank team id counts as no team, and " t1 " is stored as "t1".
    const std::string_view trimmed = text::trim(*team_id);
    if (!trimmed.empty()) workspace.team_id = std::string(trimmed);
  }
  return workspace;
}

RefreshWatchRegistry::RefreshWatchRegistry(std::vector<WatchedWorkspace> initial) {
  for (WatchedWorkspace& workspace : initial) {
    // Copied before the workspace is moved from. For a path listed twice, the last one wins.
    std::filesystem::path key = workspace.workspace_path;
    workspaces_.insert_or_assign(std::move(key), std::move(workspace));
  }
}

asio::awaitable<void> RefreshWatchRegistry::upsert_workspace(WatchedWorkspace workspace) {
  std::function<void()> ring;
  {
    const std::lock_guard lock(mutex_);
    // A workspace that moved to a new path loses its old entry, so its id is not watched in two
    // places.
    std::erase_if(workspaces_, [&](const auto& entry) {
      return entry.second.workspace_id == workspace.workspace_id && entry.first != workspace.workspace_path;
    });
    std::filesystem::path key = workspace.workspace_path;
    workspaces_.insert_or_assign(std::move(key), std::move(workspace));
    ring = ring_;
  }
  // Rung after the lock is released, so the wakeup may read this registry without a deadlock.
  if (ring) ring();
  co_return;
}

std::vector<WatchedWorkspace> RefreshWatchRegistry::copy() const {
  const std::lock_guard lock(mutex_);
  std::vector<WatchedWorkspace> copies;
  copies.reserve(workspaces_.size());
  for (const auto& [path, workspace] : workspaces_)
    copies.push_back(workspace);
  return copies;
}

asio::awaitable<std::vector<WatchedWorkspace>> RefreshWatchRegistry::snapshot() const {
  std::vector<WatchedWorkspace> copies = copy();
  co_return copies;
}

asio::awaitable<std::vector<WatchedWorkspace>> RefreshWatchRegistry::snapshot_for_team(
    std::string team_id) const {
  std::vector<WatchedWorkspace> copies = copy();
  // A workspace without a team differs from every id, even an empty one, and is dropped.
  std::erase_if(copies, [&](const WatchedWorkspace& workspace) { return workspace.team_id != team_id; });
  co_return copies;
}

void RefreshWatchRegistry::set_wakeup(std::function<void()> ring) {
  const std::lock_guard lock(mutex_);
  ring_ = std::move(ring);
}

}  // namespace keshd::runtime::refresh

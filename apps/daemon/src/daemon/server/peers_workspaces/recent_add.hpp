#pragma once

// RecentWorkspaceAdd: a folder added a moment ago. A repeated add of the same
// folder, answered by the cloud with the same workspace and team, within
// 120 whole seconds does only its checks and cloud part. Kept in memory only.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace keshd::daemon::server::peers_workspaces {

inline constexpr std::chrono::seconds kRecentAddTtl{120};

struct RecentWorkspaceAdd {
  std::string workspace_id;
  std::string team_id;  // as the backend reported it at the add
  std::chrono::steady_clock::time_point added_at;

  // Both ids equal and fewer than 120 whole seconds since `added_at` (also
  // when `added_at` lies ahead of `now`).
  bool covers(std::string_view workspace_id, std::string_view team_id,
              std::chrono::steady_clock::time_point now) const;
  bool expired(std::chrono::steady_clock::time_point now) const;
};

// By canonical folder path.
using RecentWorkspaceAdds = std::map<std::string, RecentWorkspaceAdd>;

// Removes the entries 120 seconds old or older.
void prune_recent_adds(RecentWorkspaceAdds& adds, std::chrono::steady_clock::time_point now);

}  // namespace keshd::daemon::server::peers_workspaces

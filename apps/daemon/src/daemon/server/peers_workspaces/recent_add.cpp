/*
 * Decides whether a repeated folder add can be answered from a remembered one, by matching both
 * ids and the entry's age on the steady clock.
 */
#include "daemon/server/peers_workspaces/recent_add.hpp"

#include <iterator>

namespace keshd::daemon::server::peers_workspaces {

// The cast truncates, so an age of 119.9 s counts as 119 and still covers, while 120.0 s expires.
bool RecentWorkspaceAdd::expired(std::chrono::steady_clock::time_point now) const {
  // Whole seconds: a stamp ahead of the clock gives a negative age.
  return std::chrono::duration_cast<std::chrono::seconds>(now - added_at) >= kRecentAddTtl;
}

bool RecentWorkspaceAdd::covers(std::string_view id, std::string_view team,
                                std::chrono::steady_clock::time_point now) const {
  return workspace_id == id && team_id == team && !expired(now);
}

void prune_recent_adds(RecentWorkspaceAdds& adds, std::chrono::steady_clock::time_point now) {
  // Erasing invalidates the current iterator, so the loop continues from the one erase returns.
  for (auto it = adds.begin(); it != adds.end();)
    it = it->second.expired(now) ? adds.erase(it) : std::next(it);
}

}  // namespace keshd::daemon::server::peers_workspaces

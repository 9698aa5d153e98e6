#pragma once

// apply_team_skill_outcome: after a team skill reconcile that installed or
// removed packs, records a pending Skills refresh for every local workspace
// that uses the team's skills: this agent's workspaces in the cloud and the
// watched workspaces of the team, each once. Every problem is logged;
// nothing is returned.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "runtime/refresh/watch_registry.hpp"
#include "runtime/team_skills/reconciler.hpp"

namespace keshd::runtime::refresh {
class RuntimeRefreshCoordinator;
}

namespace keshd::runtime::team_skills {

// One entry per workspace id, the second list's entry winning, sorted by
// workspace id byte by byte.
std::vector<refresh::WatchedWorkspace> merge_refresh_targets(std::vector<refresh::WatchedWorkspace> first,
                                                             std::vector<refresh::WatchedWorkspace> second);

boost::asio::awaitable<void> apply_team_skill_outcome(
    const Layout& layout, std::string team_id, TeamSkillReconcileOutcome outcome,
    std::shared_ptr<keshd::backend::Backend> backend,
    std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator,
    std::shared_ptr<refresh::RefreshWatchRegistry> registry);

}  // namespace keshd::runtime::team_skills

#pragma once

// The two periodic team tasks of the start-up, over their neighbours: the
// cloud configuration reconcile (a resolver of its own, each reconcile
// followed by applying its outcome) and the team skill reconcile (the
// server's reconciler, likewise). None for a blank configured team.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "daemon/server/periodic/team_reconcile.hpp"
#include "runtime/team_cloud_config/resolver.hpp"
#include "runtime/team_skills/reconciler.hpp"

namespace keshd::runtime::refresh {
class RefreshWatchRegistry;
class RuntimeRefreshCoordinator;
}  // namespace keshd::runtime::refresh

namespace keshd::daemon::server::periodic {

struct TeamTaskServices {
  Layout layout;
  std::shared_ptr<backend::Backend> backend;
  std::shared_ptr<runtime::team_skills::TeamSkillReconciler> team_skills;
  // Either may be absent; the outcomes then record no refresh.
  std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> coordinator;
  std::shared_ptr<runtime::refresh::RefreshWatchRegistry> registry;
};

// reconcile_now / reconcile of `resolver`, each then apply_team_cloud_outcome.
TeamCloudConfigSteps team_cloud_config_steps(
    std::shared_ptr<runtime::team_cloud_config::TeamCloudConfigResolver> resolver, TeamTaskServices services);
// reconcile_now of the server's reconciler, then apply_team_skill_outcome.
TeamStep team_skill_step(TeamTaskServices services);

struct TeamTasks {
  boost::asio::awaitable<void> cloud_config;
  boost::asio::awaitable<void> skills;
};

// Both tasks for the trimmed configured team, with a new resolver over the
// backend; none when the team is absent or blank.
std::optional<TeamTasks> team_tasks(const std::optional<std::string>& configured_team,
                                    TeamTaskServices services);

}  // namespace keshd::daemon::server::periodic

#pragma once

// The periodic reconciles of a team configured at start-up: its cloud
// configuration (at once, then every 300 s; the resolver itself skips a
// reconcile less than 60 s after its last) and its skills (at once, then
// every 600 s with the first tick at once, so twice in a row at start-up).
// The reconcilers handle and log their own errors; the tasks never end.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace keshd::daemon::server::periodic {

inline constexpr std::chrono::seconds kTeamCloudConfigPeriod{300};
inline constexpr std::chrono::seconds kTeamSkillsPeriod{600};

// A reconcile of the team followed by applying its outcome (neighbours).
using TeamStep = std::function<boost::asio::awaitable<void>(std::string team_id)>;

struct TeamCloudConfigSteps {
  TeamStep reconcile_now_and_apply;  // reconcile_now, then apply_team_cloud_outcome
  TeamStep reconcile_and_apply;      // reconcile (skipped within 60 s), then apply_team_cloud_outcome
};

// The trimmed configured team; none when blank, and then no team task runs.
std::optional<std::string> team_for_periodic_reconcile(const std::optional<std::string>& configured);

boost::asio::awaitable<void> run_team_cloud_config(
    TeamCloudConfigSteps steps, std::string team_id,
    std::chrono::steady_clock::duration period = kTeamCloudConfigPeriod);

// `reconcile_now_and_apply`: TeamSkillReconciler::reconcile_now, then apply_team_skill_outcome.
boost::asio::awaitable<void> run_team_skills(TeamStep reconcile_now_and_apply, std::string team_id,
                                             std::chrono::steady_clock::duration period = kTeamSkillsPeriod);

}  // namespace keshd::daemon::server::periodic

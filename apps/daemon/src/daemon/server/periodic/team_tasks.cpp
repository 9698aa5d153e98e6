/*
 * Binds the periodic team reconciles to the real resolver, skill reconciler and apply functions.
 * team_tasks checks the preconditions, builds the steps and wraps them in the two periodic
 * coroutines. Each step reconciles first and then hands the outcome to the matching apply
 * function, with the services kept alive through a shared pointer.
 */
#include "daemon/server/periodic/team_tasks.hpp"

#include <utility>

#include "runtime/refresh/coordinator.hpp"
#include "runtime/refresh/watch_registry.hpp"
#include "runtime/team_cloud_config/apply.hpp"
#include "runtime/team_skills/apply.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::periodic {

namespace asio = boost::asio;
using runtime::team_cloud_config::TeamCloudConfigResolver;

TeamCloudConfigSteps team_cloud_config_steps(std::shared_ptr<TeamCloudConfigResolver> resolver,
                                             TeamTaskServices services) {
  // Both steps share this one copy of the services, and copying a step copies pointers only.
  auto shared = std::make_shared<TeamTaskServices>(std::move(services));
  return TeamCloudConfigSteps{
      .reconcile_now_and_apply = [resolver, shared](std::string team_id) -> asio::awaitable<void> {
        // The captures live in the lambda object, not in the coroutine frame, so the step must
        // outlive the awaitable it returns; run_team_cloud_config ensures this by holding the
        // steps in its own frame. `team_id` is moved only in the second call, since both calls
        // need it.
        auto outcome = co_await resolver->reconcile_now(team_id);
        co_await runtime::team_cloud_config::apply_team_cloud_outcome(shared->layout, std::move(team_id),
                                                                      outcome, shared->backend,
                                                                      shared->coordinator);
      },
      .reconcile_and_apply = [resolver, shared](std::string team_id) -> asio::awaitable<void> {
        // A skipped reconcile's outcome (no change) is applied too.
        auto outcome = co_await resolver->reconcile(team_id);
        co_await runtime::team_cloud_config::apply_team_cloud_outcome(shared->layout, std::move(team_id),
                                                                      outcome, shared->backend,
                                                                      shared->coordinator);
      },
  };
}

TeamStep team_skill_step(TeamTaskServices services) {
  auto shared = std::make_shared<TeamTaskServices>(std::move(services));
  return [shared](std::string team_id) -> asio::awaitable<void> {
    auto outcome = co_await shared->team_skills->reconcile_now(team_id);
    co_await runtime::team_skills::apply_team_skill_outcome(shared->layout, std::move(team_id), outcome,
                                                            shared->backend, shared->coordinator,
                                                            shared->registry);
  };
}

std::optional<TeamTasks> team_tasks(const std::optional<std::string>& configured_team,
                                    TeamTaskServices services) {
  std::optional<std::string> team = team_for_periodic_reconcile(configured_team);
  // Without a skill reconciler the cloud configuration task is not created either: the result is
  // both tasks or none.
  if (!team || !services.team_skills) return std::nullopt;
  // Both steps use this one resolver, so its skip of a reconcile soon after the last also takes
  // the immediate first one into account.
  auto resolver = std::make_shared<TeamCloudConfigResolver>(services.layout, services.backend);
  // `services` is copied here and moved only on the next line, so the order of these two lines
  // matters.
  TeamCloudConfigSteps steps = team_cloud_config_steps(std::move(resolver), services);
  TeamStep skills = team_skill_step(std::move(services));
  // Asio awaitables start lazily: nothing is reconciled until the caller awaits or spawns them,
  // and each can be run only once.
  return TeamTasks{
      .cloud_config = run_team_cloud_config(std::move(steps), *team),
      .skills = run_team_skills(std::move(skills), *team),
  };
}

}  // namespace keshd::daemon::server::periodic

#pragma GCC diagnostic pop

#include "daemon/server/periodic/team_reconcile.hpp"

#include <utility>

#include "core/text.hpp"
#include "daemon/server/periodic/every.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::periodic {

namespace asio = boost::asio;

std::optional<std::string> team_for_periodic_reconcile(const std::optional<std::string>& configured) {
  if (!configured) return std::nullopt;
  std::string team(text::trim(*configured));
  if (team.empty()) return std::nullopt;
  return team;
}

asio::awaitable<void> run_team_cloud_config(TeamCloudConfigSteps steps, std::string team_id,
                                            std::chrono::steady_clock::duration period) {
  co_await steps.reconcile_now_and_apply(team_id);
  co_await run_every(period, [&steps, &team_id]() { return steps.reconcile_and_apply(team_id); });
}

asio::awaitable<void> run_team_skills(TeamStep reconcile_now_and_apply, std::string team_id,
                                      std::chrono::steady_clock::duration period) {
  co_await reconcile_now_and_apply(team_id);
  co_await run_every(period,
                     [&reconcile_now_and_apply, &team_id]() { return reconcile_now_and_apply(team_id); });
}

}  // namespace keshd::daemon::server::periodic

#pragma GCC diagnostic pop

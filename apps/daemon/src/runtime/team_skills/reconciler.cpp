#include "runtime/team_skills/reconciler.hpp"

#include "backend/records/team.hpp"
#include "core/log.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime::team_skills {

namespace {
constexpr std::string_view kLogTarget = "keshd::runtime::team_skills";
}  // namespace

boost::asio::awaitable<TeamSkillReconcileOutcome> TeamSkillReconciler::reconcile_now(std::string team_id) {
  auto guard = co_await run_lock_.lock();
  auto rows = co_await backend_->team_skills(team_id);
  if (!rows) {
    log::warn(kLogTarget, "team skills fetch failed; keeping the installed set",
              {{"team_id", team_id}, {"error", rows.error().message()}});
    co_return TeamSkillReconcileOutcome{};
  }
  // Without the team skill cache nothing is installed or removed yet.
  co_return TeamSkillReconcileOutcome{};
}

}  // namespace keshd::runtime::team_skills

#pragma GCC diagnostic pop

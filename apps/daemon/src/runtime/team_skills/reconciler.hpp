#pragma once

// TeamSkillReconciler: keeps the team's skill packs on this machine in step
// with the team cloud. Built once by the daemon server over its cloud
// backend and shared between its callers; a reconcile run holds the
// reconciler's lock so two runs never overlap, and never fails: problems
// are logged and the run ends with smaller counts.
//
// For now a run fetches the team's skill list and changes nothing on disk:
// installing and removing packs comes with the team skill cache.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::team_skills {

struct TeamSkillReconcileOutcome {
  std::uint64_t installed = 0;
  std::uint64_t removed = 0;

  bool operator==(const TeamSkillReconcileOutcome&) const = default;
};

class TeamSkillReconciler {
 public:
  explicit TeamSkillReconciler(std::shared_ptr<keshd::backend::Backend> backend)
      : backend_(std::move(backend)) {}

  const std::shared_ptr<keshd::backend::Backend>& backend() const { return backend_; }

  // One run for the team; waits for a run in progress.
  boost::asio::awaitable<TeamSkillReconcileOutcome> reconcile_now(std::string team_id);

 private:
  std::shared_ptr<keshd::backend::Backend> backend_;
  // Held for a whole reconcile run; starts unlocked.
  core::sync::AsyncLock run_lock_;
};

}  // namespace keshd::runtime::team_skills

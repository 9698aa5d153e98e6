#pragma once

// TeamSkillReconciler: keeps the team's skill packs on this machine in step
// with the team cloud. Built once by the daemon server over its cloud
// backend and shared between its callers; a reconcile run holds the
// reconciler's lock so two runs never overlap. For now it holds its backend
// and its lock; the reconcile itself comes with the team-skills service.

#include <memory>

#include "backend/backend.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::team_skills {

class TeamSkillReconciler {
 public:
  explicit TeamSkillReconciler(std::shared_ptr<keshd::backend::Backend> backend)
      : backend_(std::move(backend)) {}

  const std::shared_ptr<keshd::backend::Backend>& backend() const { return backend_; }

 private:
  std::shared_ptr<keshd::backend::Backend> backend_;
  // Held for a whole reconcile run; starts unlocked.
  core::sync::AsyncLock run_lock_;
};

}  // namespace keshd::runtime::team_skills

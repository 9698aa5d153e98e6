/*
 * Ties the active team's cron directories to one shared slot holding the executor and the
 * scheduler. The mutex guards only the executor pointer; start() relies on an atomic flag instead,
 * so the two calls do not block each other.
 */
#include "cron/cron_service.hpp"

#include "config/home_tree.hpp"

namespace keshd::cron {

CronStorage CronStorage::for_active_team(const Layout& layout) {
  return CronStorage{
      .dir = layout.team_dir(config::home_tree::active_team(layout)) / "cron",
      .leftover_dir = layout.team_dir(config::home_tree::kUnclaimedTeam) / "cron",
  };
}

CronService CronService::for_active_team(const Layout& layout) {
  return CronService(std::make_shared<const CronStorage>(CronStorage::for_active_team(layout)));
}

bool CronService::install_executor(std::shared_ptr<CronExecutor> executor) {
  const std::lock_guard lock(slot_->mutex);
  if (slot_->executor) return false;
  slot_->executor = std::move(executor);
  return true;
}

std::shared_ptr<CronExecutor> CronService::executor() const {
  const std::lock_guard lock(slot_->mutex);
  return slot_->executor;
}

bool CronService::start(boost::asio::any_io_executor executor) {
  // exchange returns the old flag, so of several simultaneous callers only one sees false and goes
  // on.
  if (slot_->started.exchange(true)) return false;
  slot_->scheduler.reconcile_interrupted_runs();
  slot_->scheduler.start(std::move(executor));
  return true;
}

}  // namespace keshd::cron

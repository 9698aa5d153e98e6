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

}  // namespace keshd::cron

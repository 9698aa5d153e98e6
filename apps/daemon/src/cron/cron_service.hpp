#pragma once

// CronService: the one object through which the active team's scheduled
// jobs are kept and run. A handle: copies share one state. Built once by the
// daemon server with for_active_team; the job store, the scheduler and the
// executor slot come with the scheduled-jobs service.

#include <filesystem>
#include <memory>

#include "core/layout.hpp"

namespace keshd::cron {

// Where the active team's jobs and run logs live: its team directory's
// "cron" folder, and the unclaimed team's "cron" folder for jobs written
// before the claim.
struct CronStorage {
  std::filesystem::path dir;
  std::filesystem::path leftover_dir;

  static CronStorage for_active_team(const Layout& layout);
};

class CronService {
 public:
  // The service of the team daemon.toml names now; touches no file.
  static CronService for_active_team(const Layout& layout);

  const CronStorage& storage() const { return *storage_; }

 private:
  explicit CronService(std::shared_ptr<const CronStorage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<const CronStorage> storage_;
};

}  // namespace keshd::cron

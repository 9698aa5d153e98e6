#pragma once

// CronService: the one object through which the active team's scheduled
// jobs are kept and run. A handle: copies share one state. Built once by the
// daemon server with for_active_team; the job store and the scheduler come
// with the scheduled-jobs service. The executor slot is filled once: an
// executor offered to a filled slot is dropped.

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/layout.hpp"
#include "cron/executor.hpp"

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

  // True when `executor` went into the empty slot.
  bool install_executor(std::shared_ptr<CronExecutor> executor);
  // The installed executor; null before.
  std::shared_ptr<CronExecutor> executor() const;

 private:
  struct ExecutorSlot {
    mutable std::mutex mutex;
    std::shared_ptr<CronExecutor> executor;
  };

  explicit CronService(std::shared_ptr<const CronStorage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<const CronStorage> storage_;
  std::shared_ptr<ExecutorSlot> slot_ = std::make_shared<ExecutorSlot>();
};

}  // namespace keshd::cron

#pragma once

// CronService: the one object through which the active team's scheduled
// jobs are kept and run. A handle: copies share one state. Built once by the
// daemon server with for_active_team; the job store and the scheduler come
// with the scheduled-jobs service. The executor slot is filled once: an
// executor offered to a filled slot is dropped. start runs once: the runs an
// earlier process left running are closed, then the scheduler's tick loop
// starts.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/layout.hpp"
#include "cron/executor.hpp"
#include "cron/scheduler/scheduler.hpp"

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

  // The start-up pass over interrupted runs, then the tick loop on
  // `executor`; false (and nothing done) when started before.
  bool start(boost::asio::any_io_executor executor);
  const scheduler::CronScheduler& scheduler() const { return slot_->scheduler; }

 private:
  struct ExecutorSlot {
    explicit ExecutorSlot(const CronStorage& storage)
        : scheduler(storage.dir, std::make_shared<scheduler::CronRevisions>()) {}
    mutable std::mutex mutex;
    std::shared_ptr<CronExecutor> executor;
    scheduler::CronScheduler scheduler;
    std::atomic<bool> started{false};
  };

  explicit CronService(std::shared_ptr<const CronStorage> storage)
      : storage_(std::move(storage)), slot_(std::make_shared<ExecutorSlot>(*storage_)) {}
  std::shared_ptr<const CronStorage> storage_;
  std::shared_ptr<ExecutorSlot> slot_;
};

}  // namespace keshd::cron

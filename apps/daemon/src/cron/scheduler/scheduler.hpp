#pragma once

// CronScheduler: decides when the active team's jobs run. Started once at
// daemon start by the cron service: first the runs an earlier process left
// "running" are closed (reconcile_interrupted_runs), then the tick loop
// starts (one tick, then 15 s of sleep, while its generation is current).
// A copy shares all state.
//
// The ticks look at the job list, which comes with the job store; until
// then a tick finds no job and starts nothing.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "cron/types/run_record.hpp"

namespace keshd::cron::scheduler {

inline constexpr std::chrono::seconds kTickInterval{15};

// The change counters the cron status reports.
struct CronRevisions {
  std::atomic<std::uint64_t> jobs_revision{0};
  std::atomic<std::uint64_t> runs_revision{0};
};

class CronScheduler {
 public:
  CronScheduler(std::filesystem::path cron_dir, std::shared_ptr<CronRevisions> revisions);

  // Closes one run found running at start: timeout when it carries the
  // legacy cut-short text, else stale with the interrupted-run error; both
  // finished at `now`, every other field kept.
  static types::CronRunRecord reconcile_interrupted_run(types::CronRunRecord record, types::UtcTime now);

  // The start-up pass: logs "cron: reconciling interrupted runs as stale"
  // (field `count`) when there are any, rewrites each closed record in its
  // log and counts a runs revision for each.
  void reconcile_interrupted_runs();

  // Raises the generation, logs "cron: scheduler started (tick every 15s)"
  // (field `generation`) and spawns the tick loop on `executor`.
  void start(boost::asio::any_io_executor executor);

  void tick();

  std::uint64_t generation() const { return state_->generation.load(); }
  const std::shared_ptr<CronRevisions>& revisions() const { return state_->revisions; }

 private:
  struct State {
    std::filesystem::path cron_dir;
    std::shared_ptr<CronRevisions> revisions;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> active_runs{0};
    std::atomic<bool> restart_imminent{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace keshd::cron::scheduler

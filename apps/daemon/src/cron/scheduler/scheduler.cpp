/*
 * Closes runs that were left marked as running, then drives a periodic tick from a detached
 * coroutine. Copies of the scheduler share one State, which holds the log directory, the revision
 * counters and the generation number that decides which loop may continue. Reconciling belongs
 * before start(), since it treats the running records it finds as interrupted.
 */
#include "cron/scheduler/scheduler.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "cron/storage/run_logs.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::cron::scheduler {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "keshd::cron::scheduler";

}  // namespace

CronScheduler::CronScheduler(std::filesystem::path cron_dir, std::shared_ptr<CronRevisions> revisions)
    : state_(std::make_shared<State>()) {
  state_->cron_dir = std::move(cron_dir);
  state_->revisions = std::move(revisions);
}

types::CronRunRecord CronScheduler::reconcile_interrupted_run(types::CronRunRecord record,
                                                              types::UtcTime now) {
  // Such a record becomes a Timeout and keeps its error text; any other becomes Stale and has its
  // error replaced.
  if (record.has_legacy_timeout_cut_short_text()) {
    record.status = types::RunStatus::Timeout;
  } else {
    record.status = types::RunStatus::Stale;
    record.error = std::string(types::kInterruptedRunError);
  }
  // The time of reconciling, not the moment the run really stopped.
  record.finished_at = now;
  return record;
}

void CronScheduler::reconcile_interrupted_runs() {
  std::vector<types::CronRunRecord> running = storage::get_latest_running_runs(state_->cron_dir);
  if (running.empty()) return;
  log::info(kLogTarget, "cron: reconciling interrupted runs as stale",
            {{"count", std::to_string(running.size())}});
  for (types::CronRunRecord& record : running) {
    storage::update_last_run(state_->cron_dir,
                             reconcile_interrupted_run(std::move(record), types::utc_now()));
    // Raised after the record is written, once per run, so three interrupted runs move the
    // revision by three.
    state_->revisions->runs_revision.fetch_add(1);
  }
}

void CronScheduler::start(asio::any_io_executor executor) {
  // Each start claims a new number: if the counter stood at 4, this loop holds 5, and an older
  // loop holding 4 ends at its next check, after its current wait.
  const std::uint64_t generation = state_->generation.fetch_add(1) + 1;
  log::info(kLogTarget, fmt::format("cron: scheduler started (tick every {}s)", kTickInterval.count()),
            {{"generation", std::to_string(generation)}});
  asio::co_spawn(
      executor,
      [scheduler = *this, generation]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        boost::system::error_code waited;
        while (scheduler.state_->generation.load() == generation) {
          scheduler.tick();
          // Set after tick() returns, so the first tick comes at once and later ones follow a full
          // interval after the previous tick finished.
          timer.expires_after(kTickInterval);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
          // Cancelled only when the daemon's executor shuts down.
          if (waited == asio::error::operation_aborted) co_return;
        }
      },
      asio::detached);
}

void CronScheduler::tick() {
  // Due jobs are found in the job list, which comes with the job store.
}

}  // namespace keshd::cron::scheduler

/*
 * Limits how many connections are held at once through a pool of permits, and thins out the log
 * lines about refusals. try_take asks the pool without waiting; only a refusal touches the shared
 * record, which counts it under its own mutex and decides whether a warning is due. The warning
 * itself is written after that mutex is released.
 */
#include "core/listener/connection_cap.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace keshd::core::listener {

struct ConnectionCap::Refusals {
  Refusals(std::string log_target, std::string warning, std::chrono::steady_clock::duration report_interval)
      : log_target(std::move(log_target)), warning(std::move(warning)), report_interval(report_interval) {}

  const std::string log_target;
  const std::string warning;
  const std::chrono::steady_clock::duration report_interval;

  std::mutex mutex;
  std::size_t count = 0;  // since the last warning
  std::optional<std::chrono::steady_clock::time_point> last_report;

  // The refusals to report now, or none while the last report is recent.
  std::optional<std::size_t> note() {
    const std::lock_guard lock(mutex);
    ++count;
    const auto now = std::chrono::steady_clock::now();
    if (last_report && now - *last_report < report_interval) return std::nullopt;
    last_report = now;
    // The count includes this refusal: with a one-minute interval, refusals at 0, 10 and 70
    // seconds give 1, nothing, then 2.
    return std::exchange(count, 0);
  }
};

ConnectionCap::ConnectionCap(std::size_t limit, std::string log_target, std::string warning,
                             std::chrono::steady_clock::duration report_interval)
    : limit_(limit),
      slots_(limit),
      refusals_(std::make_shared<Refusals>(std::move(log_target), std::move(warning), report_interval)) {}

std::optional<ConnectionCap::Slot> ConnectionCap::try_take() const {
  if (auto slot = slots_.try_lock()) return slot;
  if (const auto refused = refusals_->note())
    log::warn(refusals_->log_target, refusals_->warning,
              {{"limit", std::to_string(limit_)}, {"refused", std::to_string(*refused)}});
  return std::nullopt;
}

}  // namespace keshd::core::listener

#include "core/listener/connection_cap.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace keshd::core::listener {

struct ConnectionCap::State {
  State(std::size_t limit, std::string log_target, std::string warning,
        std::chrono::steady_clock::duration report_interval)
      : limit(limit),
        log_target(std::move(log_target)),
        warning(std::move(warning)),
        report_interval(report_interval) {}

  const std::size_t limit;
  const std::string log_target;
  const std::string warning;
  const std::chrono::steady_clock::duration report_interval;

  std::mutex mutex;
  std::size_t open = 0;
  std::size_t refused = 0;  // since the last warning
  std::optional<std::chrono::steady_clock::time_point> last_report;

  void release() {
    const std::lock_guard lock(mutex);
    --open;
  }
};

ConnectionCap::Slot::Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
ConnectionCap::Slot::Slot(Slot&& other) noexcept : state_(std::move(other.state_)) {}
ConnectionCap::Slot& ConnectionCap::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}
ConnectionCap::Slot::~Slot() {
  if (state_) state_->release();
}

ConnectionCap::ConnectionCap(std::size_t limit, std::string log_target, std::string warning,
                             std::chrono::steady_clock::duration report_interval)
    : state_(std::make_shared<State>(limit, std::move(log_target), std::move(warning), report_interval)) {}

std::optional<ConnectionCap::Slot> ConnectionCap::try_take() const {
  std::size_t refused = 0;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->open < state_->limit) {
      ++state_->open;
      return Slot(state_);
    }
    ++state_->refused;
    const auto now = std::chrono::steady_clock::now();
    if (state_->last_report && now - *state_->last_report < state_->report_interval) return std::nullopt;
    state_->last_report = now;
    refused = std::exchange(state_->refused, 0);
  }
  log::warn(state_->log_target, state_->warning,
            {{"limit", std::to_string(state_->limit)}, {"refused", std::to_string(refused)}});
  return std::nullopt;
}

std::size_t ConnectionCap::open() const {
  const std::lock_guard lock(state_->mutex);
  return state_->open;
}

}  // namespace keshd::core::listener

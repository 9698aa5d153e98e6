#pragma once

// A LinkClock whose time moves only when the test says so. advance() moves
// the monotonic and the wall clock together and wakes the sleepers that
// became due; the wall clock can also jump on its own (a suspended machine)
// or be set backwards.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sync/wakeup.hpp"
#include "mqtt/supervisor/clock.hpp"

namespace keshd::mqtt::supervisor::testing {

class FakeLinkClock final : public LinkClock {
 public:
  // An arbitrary wall-clock start, far from the epoch.
  static constexpr std::uint64_t kStartWallMs = 1'800'000'000'000;

  Monotonic::time_point monotonic_now() const override {
    const std::lock_guard lock(mutex_);
    return monotonic_;
  }
  std::uint64_t wall_ms() const override {
    const std::lock_guard lock(mutex_);
    return wall_ms_;
  }
  TimePoint utc_now() const override { return TimePoint(std::chrono::milliseconds(wall_ms())); }

  boost::asio::awaitable<bool> sleep_until(Monotonic::time_point deadline) override {
    if (monotonic_now() >= deadline) co_return true;
    std::shared_ptr<core::sync::Wakeup> wakeup = co_await core::sync::Wakeup::create();
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->deadline = deadline;
    sleeper->wakeup = std::move(wakeup);
    {
      const std::lock_guard lock(mutex_);
      if (monotonic_ >= deadline) co_return true;
      sleepers_.push_back(sleeper);
    }
    const bool rung = co_await sleeper->wakeup->wait();
    const std::lock_guard lock(mutex_);
    std::erase(sleepers_, sleeper);
    co_return rung;
  }

  void advance(Monotonic::duration step) {
    const std::lock_guard lock(mutex_);
    monotonic_ += step;
    wall_ms_ +=
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
    for (const auto& sleeper : sleepers_)
      if (sleeper->deadline <= monotonic_) sleeper->wakeup->ring();
  }
  // The wall clock alone moves (the monotonic clock stands still while a
  // machine is suspended).
  void jump_wall(std::chrono::milliseconds step) {
    const std::lock_guard lock(mutex_);
    wall_ms_ += static_cast<std::uint64_t>(step.count());
  }
  void set_wall_ms(std::uint64_t value) {
    const std::lock_guard lock(mutex_);
    wall_ms_ = value;
  }
  std::size_t sleepers() const {
    const std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

 private:
  struct Sleeper {
    Monotonic::time_point deadline;
    std::shared_ptr<core::sync::Wakeup> wakeup;
  };

  mutable std::mutex mutex_;
  Monotonic::time_point monotonic_{std::chrono::hours(1000)};
  std::uint64_t wall_ms_ = kStartWallMs;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace keshd::mqtt::supervisor::testing

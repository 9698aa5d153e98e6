#pragma once

// The sync timer: one sync of the active team every 300 seconds, the first
// at once when the task starts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "sync/dispatch/dispatcher.hpp"

namespace keshd::sync::timer {

inline constexpr std::chrono::seconds kTimerPeriod{300};

// What one timer task has logged so far: a sync that is not available is
// reported once, not every five minutes.
struct TimerLogState {
  bool not_available_logged = false;
};

// One tick of the timer: the automatic-sync gate, the running-sync check,
// then `sync_team`.
boost::asio::awaitable<void> run_timer_tick(dispatch::SyncDispatcher& dispatcher, const std::string& team_id,
                                            TimerLogState& logged);

// Starts the timer task for the trimmed team id; a blank one starts nothing.
void spawn(const boost::asio::any_io_executor& executor, dispatch::SyncDispatcher dispatcher,
           std::string team_id);

}  // namespace keshd::sync::timer

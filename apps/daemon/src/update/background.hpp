#pragma once

// The background updater a standalone daemon runs beside its server: the
// health task of a fresh build, and, when the plan is on, a periodic check of
// the release channel that installs a newer version and then asks the daemon
// to stop as soon as no agent work is going on, so the service manager starts
// the new build. At most one update is installed per daemon run. Neither task
// watches the server's shutdown: both end with the io_context they run on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "update/background_plan.hpp"
#include "update/health.hpp"
#include "update/restart_mode.hpp"
#include "update/version_probe.hpp"

namespace keshd::update {

// What the daemon server lends the updater.
struct BackgroundHooks {
  // True while agent work is going on (a turn in flight, a scheduled job
  // running). Asked once per idle poll; it must not hold a lock across calls.
  std::function<boost::asio::awaitable<bool>()> is_busy;
  // Asks the daemon to stop as on a shutdown command; a request that cannot
  // be delivered is dropped by the caller.
  std::function<boost::asio::awaitable<void>()> request_shutdown;
  // The user service's name (the unit is "<label>.service").
  std::string service_label;
};

// The schedule; a test shortens it.
struct BackgroundSchedule {
  std::chrono::seconds health_delay = update::health_delay();
  std::chrono::steady_clock::duration first_check = std::chrono::seconds(600);
  std::chrono::steady_clock::duration idle_poll = std::chrono::seconds(30);
  // Idle samples in a row that allow the restart.
  int idle_samples = 2;
  // The longest wait for idleness before restarting anyway.
  std::chrono::steady_clock::duration idle_limit = std::chrono::hours(24);
  // Unset: restart_mode(hooks.service_label) when the restart is due.
  std::optional<RestartMode> restart_mode;
  ProbeLimits probe_limits = {};
};

// Starts the health task in every case; logs why updates are off, or starts
// the periodic check. Returns at once.
void spawn_background(const boost::asio::any_io_executor& executor, const Layout& layout,
                      PlanOrReason plan_or_reason, BackgroundHooks hooks, BackgroundSchedule schedule = {});

// The periodic check alone (spawn_background starts it): the first check
// after `first_check`, then one every plan interval until one installs.
boost::asio::awaitable<void> run_background(Plan plan, BackgroundHooks hooks, BackgroundSchedule schedule);

// After an install of `version`: waits until the daemon was idle at
// `idle_samples` polls in a row (or `idle_limit` passed), then requests the
// shutdown. Without a service manager to start the new build, only warns.
boost::asio::awaitable<void> restart_when_idle(std::string version, BackgroundHooks hooks,
                                               BackgroundSchedule schedule);

}  // namespace keshd::update

#pragma once

// The runtime sweeper: every 60 s (the first sweep at once; a late tick
// sweeps as soon as it can) it takes the daemon's lock on the runtime
// manager and, in that one hold,
//   1. releases the abandoned turns of Active runtimes whose declared tool
//      deadline has passed (release_stuck_tool_turns),
//   2. queues runtimes idle for the threshold for a graceful detach, which
//      the run loop performs (evict_idle),
//   3. stops the least recently active runtimes beyond the attachment limit
//      (evict_over_capacity).
// What it removes it lists in the manager for the run loop to announce. The
// task logs its settings once ("attachment detach policy active") and runs
// until its coroutine is cancelled.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace keshd::config {
struct DaemonConfig;  // config/daemon_config.hpp
}

namespace keshd::runtime {

class RuntimeManager;

inline constexpr std::chrono::seconds kSweepInterval{60};
inline constexpr std::uint64_t kDefaultIdleRuntimeTimeoutSecs = 1800;
inline constexpr std::uint64_t kDefaultMaxAttachments = 16;

struct SweeperSettings {
  std::uint64_t idle_threshold_secs = kDefaultIdleRuntimeTimeoutSecs;
  // Never 0: a limit of 0 keeps one runtime.
  std::size_t max_attachments = kDefaultMaxAttachments;

  // idle_runtime_timeout_secs and max_attachments of daemon.toml, with
  // their defaults.
  static SweeperSettings from_config(const config::DaemonConfig& config);
  static SweeperSettings from_values(std::optional<std::uint64_t> idle_runtime_timeout_secs,
                                     std::optional<std::uint64_t> max_attachments);
  bool operator==(const SweeperSettings&) const = default;
};

// One sweep, with the manager held by the caller.
boost::asio::awaitable<void> sweep_runtimes(RuntimeManager& manager, const SweeperSettings& settings,
                                            std::int64_t now);

// Takes the daemon's lock on the manager; the lock is held while the
// returned guard lives. A null guard (the wait was given up) ends the task.
using ManagerLock = std::function<boost::asio::awaitable<std::shared_ptr<void>>()>;

// The sweeper task. `now` gives the current time in seconds since the Unix
// epoch.
boost::asio::awaitable<void> run_runtime_sweeper(RuntimeManager& manager, ManagerLock lock,
                                                 SweeperSettings settings, std::function<std::int64_t()> now);

}  // namespace keshd::runtime

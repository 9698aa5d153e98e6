#pragma once

// The idle-host reaper: every 60 s (the first tick at once) it stops the
// hosts that no attached session names and that have been idle for 600 s,
// and logs how many it stopped. It holds the backend's shared state only
// weakly, and only for the length of one reap: at its first tick after the
// backend is gone it ends. A host some route names is never stopped here,
// however long it has been idle.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace keshd::runtime::pi_rpc {

struct Shared;

inline constexpr std::chrono::seconds kReapInterval{60};
inline constexpr std::chrono::seconds kHostIdleLimit{600};

using ReapClock = std::chrono::steady_clock;

// Waits for the next tick and answers its instant; none ends the reaper.
using ReapTicks = std::function<boost::asio::awaitable<std::optional<ReapClock::time_point>>()>;

// Ticks at once, then every `interval`, at the monotonic clock's instants.
ReapTicks timer_ticks(std::chrono::steady_clock::duration interval = kReapInterval);

// One reap at `now`: the number of hosts stopped.
std::size_t reap_idle_hosts(Shared& shared, ReapClock::time_point now);

boost::asio::awaitable<void> reap_idle_hosts_loop(std::weak_ptr<Shared> shared);
boost::asio::awaitable<void> reap_idle_hosts_loop(std::weak_ptr<Shared> shared, ReapTicks ticks);

}  // namespace keshd::runtime::pi_rpc

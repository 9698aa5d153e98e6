#pragma once

// The server's cloud-facing background tasks: the heartbeat every 60 s, the
// advertisement of the daemon's agent types with its retries, and the report
// of the daemon's client version. They log their failures and never stop the
// daemon; the advertisement's outcome stays visible to the HTTP API.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "http/state/agent_types_advertise.hpp"

namespace keshd::daemon::server::periodic {

inline constexpr std::chrono::seconds kHeartbeatPeriod{60};
inline constexpr int kAdvertiseAttempts = 12;
inline constexpr std::chrono::seconds kAdvertiseFirstDelay{2};
inline constexpr std::chrono::seconds kAdvertiseMaxDelay{60};

// Shared with the HTTP API, which shows it as "agent_types_advertise".
using http::state::AgentTypesAdvertise;
using http::state::SharedAgentTypesAdvertise;

// `Backend::heartbeat` every `period`, the first at once; never ends.
boost::asio::awaitable<void> run_cloud_heartbeat(
    std::shared_ptr<backend::Backend> backend, std::chrono::steady_clock::duration period = kHeartbeatPeriod);

// Waits the given time; a timer in the daemon, a recorder in tests.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
boost::asio::awaitable<void> sleep_on_timer(std::chrono::seconds delay);

// Up to 12 attempts of `ensure_agent_types` with `types` and their first as
// default, 2 s apart at first, doubling to at most 60 s.
boost::asio::awaitable<void> advertise_agent_types(std::shared_ptr<backend::Backend> backend,
                                                   std::vector<std::string> types,
                                                   std::shared_ptr<SharedAgentTypesAdvertise> state,
                                                   Sleep sleep = sleep_on_timer);

// One report of the daemon's client version under its device id.
boost::asio::awaitable<void> report_client_version(std::shared_ptr<backend::Backend> backend,
                                                   std::string device_id);

}  // namespace keshd::daemon::server::periodic

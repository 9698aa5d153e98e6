#pragma once

// The main loop's 50 ms tick, in this order:
//   1. the link's connected flag is read once (no flag counts as connected);
//   2. the runtimes queued for a graceful idle detach are taken from the
//      runtime manager and detached one by one (silently while offline);
//   3. offline, the tick ends here: agent events wait in their runtimes and
//      no permission sweep runs;
//   4. under one short lock: the waiting agent events, the detached runtimes,
//      the (agent, session) pairs whose pending permissions must go, and the
//      actor-state-changed flag are taken;
//   5-7. each detach is announced, each pair's permissions are cancelled
//      (announced), the actor state is republished when it changed;
//   8. the permission sweep runs when 2 s or more passed since the last;
//   9. the events, merged where consecutive texts allow, are forwarded in
//      order.
// The runtime manager's lock is never held while a neighbour is awaited.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/server/main_loop/loop.hpp"
#include "runtime/events/frame.hpp"

namespace keshd::runtime {
class SharedRuntimeManager;
}

namespace keshd::daemon::server::main_loop {

inline constexpr std::chrono::milliseconds kTickPeriod{50};
inline constexpr std::chrono::seconds kSweepPeriod{2};

using AgentEvents = std::vector<std::pair<std::string, runtime::events::AcpEventFrame>>;

// The neighbours each step calls; every one handles its own failures.
struct TickServices {
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes;
  // The link's flag; null counts as connected.
  std::shared_ptr<std::atomic<bool>> mqtt_connected;
  std::function<boost::asio::awaitable<void>(std::string runtime_id, bool emit_events)> graceful_detach;
  std::function<boost::asio::awaitable<void>(std::string runtime_id)> publish_runtime_detached;
  std::function<boost::asio::awaitable<void>(std::string agent_id, std::string session_id)>
      cancel_session_pending_permissions;
  std::function<boost::asio::awaitable<void>()> publish_actor_state;
  std::function<boost::asio::awaitable<void>()> sweep_pending_permissions;
  std::function<AgentEvents(AgentEvents)> coalesce_text_events;
  std::function<boost::asio::awaitable<void>(std::string runtime_id, runtime::events::AcpEventFrame frame)>
      forward_agent_event;
  Clock clock = std::chrono::steady_clock::now;
};

class MainLoopTick {
 public:
  // The first sweep comes 2 s after this is built (the loop's start).
  explicit MainLoopTick(TickServices services);

  boost::asio::awaitable<void> run();

 private:
  TickServices services_;
  std::chrono::steady_clock::time_point last_sweep_;
};

}  // namespace keshd::daemon::server::main_loop

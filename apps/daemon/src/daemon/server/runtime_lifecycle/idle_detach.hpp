#pragma once

// Graceful detach of a runtime that the attachment sweeper queued after its
// idle time-out. Nothing happens to an unknown runtime, one whose turn is
// checked out, or one whose session has a question waiting for an answer
// (that only logs a debug event). Otherwise:
// - when its turn is open, or a permission request of its session is
//   pending, and events are emitted: the turn is marked as ended by the idle
//   time-out and closed with a synthetic Active -> Idle status change, so
//   its reply is finished and announced like a normal turn end;
// - the session's pending permission requests are cancelled (announced only
//   when events are emitted);
// - the runtime is stopped and listed as detached for the loop's tick.
// `emit_events` is false while the MQTT link is down: the detach is silent.
//
// The manager lock is held for each manager step and across the awaited
// stop; the neighbour calls run without it. Never fails.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/sync/async_lock.hpp"
#include "runtime/events/frame.hpp"

namespace keshd::runtime {
class RuntimeManager;
}

namespace keshd::daemon::server::runtime_lifecycle {

// What the detach asks of the permission manager, the event forwarding and
// request execution; the server plugs in the real ones.
struct IdleDetachNeighbours {
  std::function<bool(std::string_view session_id)> session_has_pending_question;
  std::function<bool(std::string_view session_id)> session_has_pending;
  std::function<boost::asio::awaitable<void>(std::string runtime_id, runtime::events::AcpEventFrame frame)>
      forward_agent_event;
  std::function<boost::asio::awaitable<void>(std::string agent_id, std::string session_id, bool publish)>
      cancel_session_pending_permissions;
};

// `manager` and `neighbours` must outlive the call.
boost::asio::awaitable<void> graceful_detach_idle_timeout(core::sync::AsyncLock manager_lock,
                                                          runtime::RuntimeManager& manager,
                                                          const IdleDetachNeighbours& neighbours,
                                                          std::string runtime_id, bool emit_events);

}  // namespace keshd::daemon::server::runtime_lifecycle

/*
 * Shuts down one idle runtime in several separate lock sections, with the neighbour calls made
 * between them. The first section reads what the manager knows about the runtime in one go, and
 * the later steps rely on that reading. The order matters: an open turn is marked before its
 * closing event is forwarded, and the stop comes last, after the event and the cancellations.
 */
#include "daemon/server/runtime_lifecycle/idle_detach.hpp"

#include <optional>
#include <utility>

#include "core/log.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutine below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_lifecycle";

kesh::AcpEvent active_to_idle() {
  kesh::AcpEvent event;
  event.event =
      kesh::AcpEvent::StatusChange{kesh::AcpStatusChange{.old_status = kesh::AgentStatus::AGENT_STATUS_ACTIVE,
                                                         .new_status = kesh::AgentStatus::AGENT_STATUS_IDLE}};
  return event;
}

}  // namespace

boost::asio::awaitable<void> graceful_detach_idle_timeout(core::sync::AsyncLock manager_lock,
                                                          runtime::RuntimeManager& manager,
                                                          const IdleDetachNeighbours& neighbours,
                                                          std::string runtime_id, bool emit_events) {
  std::optional<std::pair<std::string, std::string>> snapshot;
  bool needs_synthetic = false;
  bool detachable = false;
  {
    auto guard = co_await manager_lock.lock();
    if (!guard) co_return;
    snapshot = manager.idle_detach_snapshot(runtime_id);
    needs_synthetic = manager.needs_synthetic_idle_detach(runtime_id);
    detachable = manager.can_graceful_idle_detach(runtime_id);
  }
  // Without a snapshot there are no session ids to work with, so this check must come before the
  // optional is dereferenced and moved from.
  if (!snapshot || !detachable) co_return;
  auto [session_id, acp_session_id] = std::move(*snapshot);

  if (neighbours.session_has_pending_question(session_id)) {
    log::debug(kLogTarget, "idle sweeper: question pending; keeping attachment",
               {{"agent_id", runtime_id}, {"session_id", session_id}});
    co_return;
  }
  const bool pending_permission = neighbours.session_has_pending(session_id);

  // With emit_events false this block is skipped even when a permission is pending; the
  // cancellation and the stop below still run.
  if ((needs_synthetic || pending_permission) && emit_events) {
    {
      auto guard = co_await manager_lock.lock();
      if (!guard) co_return;
      manager.prepare_idle_timeout_detach(runtime_id, pending_permission);
    }
    // Forwarded after the guard's scope has ended, so the lock is not held while the event is
    // delivered.
    runtime::events::AcpEventFrame frame(acp_session_id, active_to_idle());
    co_await neighbours.forward_agent_event(runtime_id, std::move(frame));
  }

  co_await neighbours.cancel_session_pending_permissions(runtime_id, session_id, emit_events);

  auto guard = co_await manager_lock.lock();
  if (!guard) co_return;
  // Only a stop that returned a handle is noted as detached, and the handle is released first,
  // still under the lock.
  std::optional<runtime::RuntimeHandle> stopped = co_await manager.stop_runtime(runtime_id);
  // Dropping the handle closes its channels.
  if (stopped) {
    stopped.reset();
    manager.note_detached_runtime(runtime_id);
  }
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop

/*
 * Runs one pass of the loop's periodic work: it detaches idle runtimes, then, while connected,
 * drains what the runtime manager has gathered and passes it to the service callbacks. Each batch
 * is taken under a short lock and acted on after its release.
 */
#include "daemon/server/main_loop/tick.hpp"

#include "runtime/shared_manager.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::main_loop {

// Starting from now puts the first sweep a full kSweepPeriod away.
MainLoopTick::MainLoopTick(TickServices services)
    : services_(std::move(services)), last_sweep_(services_.clock()) {}

boost::asio::awaitable<void> MainLoopTick::run() {
  // No flag at all counts as connected. It is read once, so the whole pass acts on one answer.
  const bool connected = !services_.mqtt_connected || services_.mqtt_connected->load();

  std::vector<std::string> idle;
  {
    auto manager = co_await services_.runtimes->lock();
    if (!manager) co_return;
    idle = (*manager)->take_graceful_detach_queue();
  }
  for (auto& runtime_id : idle)
    co_await services_.graceful_detach(std::move(runtime_id), connected);
  // Offline, the pass stops before events and state changes are taken from the manager.
  if (!connected) co_return;

  AgentEvents events;
  std::vector<std::string> detached;
  std::vector<std::pair<std::string, std::string>> stopped_sessions;
  bool actor_state_changed = false;
  {
    auto manager = co_await services_.runtimes->lock();
    if (!manager) co_return;
    events = (*manager)->poll_events();
    detached = (*manager)->take_swept_runtime_ids();
    stopped_sessions = (*manager)->take_stopped_sessions();
    actor_state_changed = (*manager)->take_table_changed();
  }

  for (auto& runtime_id : detached)
    co_await services_.publish_runtime_detached(std::move(runtime_id));
  for (auto& [agent_id, session_id] : stopped_sessions)
    co_await services_.cancel_session_pending_permissions(std::move(agent_id), std::move(session_id));
  if (actor_state_changed) co_await services_.publish_actor_state();

  const auto now = services_.clock();
  // Placed before the return for empty events, so a quiet pass still sweeps.
  if (now - last_sweep_ >= kSweepPeriod) {
    last_sweep_ = now;
    co_await services_.sweep_pending_permissions();
  }

  if (events.empty()) co_return;
  for (auto& [runtime_id, frame] : services_.coalesce_text_events(std::move(events)))
    co_await services_.forward_agent_event(std::move(runtime_id), std::move(frame));
}

}  // namespace keshd::daemon::server::main_loop

#pragma GCC diagnostic pop

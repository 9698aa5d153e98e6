// A runtime's events and turns: lending a turn's events to one caller,
// draining the queued events for the run loop, and whether turns are in
// flight.

#include <fmt/format.h>

#include <utility>

#include "runtime/manager.hpp"
#include "runtime/turn_reply/tool_deadline.hpp"

namespace keshd::runtime {
namespace {

using Polled = std::vector<std::pair<std::string, events::AcpEventFrame>>;

// Takes what the runtime's receiver holds now, without waiting; renews the
// runtime's activity once and keeps its tool deadline in step with the
// frames.
void drain(const std::string& runtime_id, RuntimeHandle& handle, Polled& out) {
  if (!handle.event_rx) return;
  const std::size_t first = out.size();
  for (;;) {
    auto frame = handle.event_rx->try_receive();
    if (!frame) break;
    out.emplace_back(runtime_id, std::move(*frame));
  }
  if (out.size() == first) return;
  handle.bump_activity();
  const std::int64_t now = unix_now();
  for (std::size_t at = first; at < out.size(); ++at)
    turn_reply::apply_tool_deadline_unix(out[at].second.event, handle.tool_deadline_at, now);
}

}  // namespace

std::expected<turn::CheckedOutTurn, KeshError> RuntimeManager::checkout_turn_for_acp(
    std::string_view acp_session_id) {
  std::optional<std::string> runtime_id = agent_id_by_acp_session(acp_session_id);
  if (!runtime_id)
    return std::unexpected(KeshError::agent(fmt::format("no agent for acp_session_id {}", acp_session_id)));
  RuntimeHandle* handle = get_handle(*runtime_id);
  if (!handle)
    return std::unexpected(
        KeshError::agent(fmt::format("agent {} disappeared during checkout", *runtime_id)));
  if (!handle->event_rx)
    return std::unexpected(KeshError::agent(
        fmt::format("agent {} event_rx already checked out (concurrent turn?)", *runtime_id)));
  events::EventReceiver receiver = std::move(*handle->event_rx);
  handle->event_rx.reset();
  return turn::CheckedOutTurn{std::move(*runtime_id), std::move(receiver), handle->turn_lock};
}

void RuntimeManager::checkin_turn(std::string_view runtime_id, events::EventReceiver event_rx) {
  RuntimeHandle* handle = get_handle(runtime_id);
  // A runtime stopped meanwhile simply loses it.
  if (!handle) return;
  handle->event_rx = std::move(event_rx);
}

bool RuntimeManager::turn_in_flight(std::string_view runtime_id) const {
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) return false;
  // Held only for this test, and released at once.
  return !handle->turn_lock.try_lock().has_value();
}

bool RuntimeManager::has_any_active_turn() const {
  for (const auto& [id, handle] : runtimes_)
    if (runtime_has_active_turn(id, handle)) return true;
  return false;
}

std::vector<std::pair<std::string, events::AcpEventFrame>> RuntimeManager::poll_events() {
  // The HTTP API drains its own runtimes (poll_events_for).
  const std::set<std::string, std::less<>> skipped = http_owned_;
  Polled out;
  for (auto& [id, handle] : runtimes_)
    if (!skipped.contains(id)) drain(id, handle, out);
  return out;
}

std::vector<std::pair<std::string, events::AcpEventFrame>> RuntimeManager::poll_events_for(
    const std::set<std::string, std::less<>>& runtime_ids) {
  Polled out;
  for (auto& [id, handle] : runtimes_)
    if (runtime_ids.contains(id)) drain(id, handle, out);
  return out;
}

void RuntimeManager::set_available_commands(std::string_view runtime_id,
                                            std::vector<kesh::AcpAvailableCommand> commands) {
  agent_state_.available_commands.insert_or_assign(std::string(runtime_id), std::move(commands));
}

}  // namespace keshd::runtime

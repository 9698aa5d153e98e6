// Whether runtimes have a turn in flight, as the table's workspace lookups
// need it.

#include "runtime/manager.hpp"

namespace keshd::runtime {

// Judges whether a turn is in flight from a handle's status, its event receiver and the runtime's
// turn aggregator.
turn_aggregator::TurnAggregator* RuntimeManager::aggregator(std::string_view runtime_id) {
  auto found = aggregators_.find(runtime_id);
  return found == aggregators_.end() ? nullptr : &found->second;
}

// Any one sign is enough: an IDLE handle with its receiver in place still counts as active while
// its aggregator has an open turn. Without an aggregator, the handle alone decides.
bool RuntimeManager::runtime_has_active_turn(std::string_view runtime_id, const RuntimeHandle& handle) const {
  if (handle.status == kesh::AgentStatus::AGENT_STATUS_ACTIVE || !handle.event_rx) return true;
  auto found = aggregators_.find(runtime_id);
  return found != aggregators_.end() && found->second.has_open_turn();
}

bool RuntimeManager::workspace_has_active_turn(std::string_view workspace_ref,
                                               std::string_view workspace_id) const {
  for (const auto& [id, handle] : runtimes_)
    if (workspace_runtime_matches(handle, workspace_ref, workspace_id) && runtime_has_active_turn(id, handle))
      return true;
  return false;
}

}  // namespace keshd::runtime

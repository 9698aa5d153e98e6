/*
 * Looks up and clears the records kept under a runtime id; an unknown id is not an error.
 */
#include "runtime/agent_state.hpp"

namespace keshd::runtime {

std::optional<std::string> PerAgentRuntimeState::model(std::string_view runtime_id) const {
  auto found = models.find(runtime_id);
  if (found == models.end()) return std::nullopt;
  return found->second;
}

std::string PerAgentRuntimeState::model_or_default(std::string_view runtime_id) const {
  // An empty result can mean no record or a recorded empty id; model() tells the two apart.
  return model(runtime_id).value_or(std::string{});
}

void PerAgentRuntimeState::remove(std::string_view runtime_id) {
  // Each map is handled separately, since a runtime may have one record without the other.
  if (auto found = models.find(runtime_id); found != models.end()) models.erase(found);
  if (auto found = available_commands.find(runtime_id); found != available_commands.end())
    available_commands.erase(found);
}

}  // namespace keshd::runtime

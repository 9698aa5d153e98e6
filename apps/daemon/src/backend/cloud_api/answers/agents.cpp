/*
 * Turns decoded agent answers into the results callers get, moving the texts out of an answer
 * taken by value.
 */
#include "backend/cloud_api/answers/agents.hpp"

namespace keshd::backend::cloud_api {

AgentDefaults get_agent_defaults::defaults_for(Resp answer, std::string_view agent_id) {
  for (Item& item : answer.items) {
    if (item.id != agent_id) continue;
    return {.agent_id = std::move(item.id),
            .default_agent_type = std::move(item.default_agent_type),
            .default_workspace_id = std::move(item.default_workspace_id)};
  }
  // Reached for an empty list too; the id is copied from the argument because no item supplied
  // one.
  return {.agent_id = std::string(agent_id),
          .default_agent_type = std::nullopt,
          .default_workspace_id = std::nullopt};
}

std::pair<bool, std::optional<std::string>> check_agent_permission::permission(Resp answer) {
  if (!answer.allowed) return {false, std::nullopt};
  return {true, std::move(answer.role)};
}

}  // namespace keshd::backend::cloud_api

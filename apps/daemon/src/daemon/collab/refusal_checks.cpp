// The two refusal checks of agent commands.

#include <variant>

#include "daemon/collab/permission_manager.hpp"

namespace keshd::daemon::collab {

std::optional<std::string> PermissionManager::check_agent_busy(AgentState state) {
  // Only Busy refuses; the empty optional means the command may go ahead, so callers test for a
  // value before reading the text.
  if (state == AgentState::Busy) return "agent is busy";
  return std::nullopt;
}

std::optional<std::string> PermissionManager::check_command_permission(bool restricted,
                                                                       const kesh::AcpCommand& command) {
  // An unset command passes as well as an unrestricted caller, and this test is what makes the
  // dereferences of the optional below valid.
  if (!restricted || !command.command) return std::nullopt;
  const bool starts_or_stops = std::holds_alternative<kesh::AcpCommand::StartAgent>(*command.command) ||
                               std::holds_alternative<kesh::AcpCommand::StopAgent>(*command.command);
  if (starts_or_stops) return "permission denied: owner only";
  return std::nullopt;
}

}  // namespace keshd::daemon::collab

#include "workspace/control/local_control_store.hpp"

// MCP operations (placeholder until that area is built).

namespace keshd::workspace::control {
namespace {
WorkspaceControlError not_built() {
  return WorkspaceControlError::io("not built");
}
}  // namespace

ControlResult<McpServerMap> LocalControlStore::get_mcp(std::string_view) {
  return std::unexpected(not_built());
}
ControlResult<ApplyOutcome> LocalControlStore::put_mcp(std::string_view, const McpServerMap&) {
  return std::unexpected(not_built());
}

}  // namespace keshd::workspace::control

#include "workspace/control/local_control_store.hpp"

// MCP servers: the merged device, team and workspace layers, and their
// change through the workspace API.

#include "workspace/control/workspace_id.hpp"
#include "workspace/device_mcp/device_mcp.hpp"
#include "workspace/team_mcp/layers.hpp"
#include "workspace/team_mcp/persisted.hpp"
#include "workspace/team_mcp/put_body.hpp"

namespace keshd::workspace::control {

ControlResult<McpServerMap> LocalControlStore::get_mcp(std::string_view workspace_id) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  return team_mcp::load_merged_mcp(layout_, *workspace);
}

ControlResult<ApplyOutcome> LocalControlStore::put_mcp(std::string_view workspace_id,
                                                       const McpServerMap& servers) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  auto lock = lock_writes();
  const team_mcp::PutBodySplit split = team_mcp::split_put_body(layout_, *workspace, servers);
  // The device file only gains or replaces inherent servers; a device change
  // stays written when the workspace write fails after it.
  auto device_changed = device_mcp::put_device_entries(layout_, split.device);
  if (!device_changed) return std::unexpected(device_changed.error());
  if (auto written = team_mcp::write_persisted_mcp(layout_, *workspace, split.workspace); !written)
    return std::unexpected(written.error());
  // The device layer is shared by every workspace.
  if (*device_changed) {
    refresh_effective_mcp(std::nullopt);
  } else {
    refresh_effective_mcp(*workspace);
  }
  return ApplyOutcome::AppliedLive;
}

}  // namespace keshd::workspace::control

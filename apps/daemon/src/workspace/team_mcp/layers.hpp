#pragma once

// The merged MCP servers of a workspace: the device layer, the team layer
// laid over it, and the workspace's own layer over both, every server
// labelled with the layer it comes from ("source").

#include <filesystem>

#include "core/layout.hpp"
#include "workspace/control/mcp_server_config.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::team_mcp {

// The device file's servers with the team layer's over them (a team server
// replaces a device server of the same name).
control::McpServerMap shared_mcp_layers(const Layout& layout, const std::filesystem::path& workspace);

// Every name of either map; the workspace record wins. "source" becomes
// "inherent" for the four inherent names, else "team" when the shared map
// has the name and the workspace map has not, or has the same server
// (same_server_settings), else "workspace".
control::McpServerMap merge_mcp_layers(const control::McpServerMap& shared,
                                       const control::McpServerMap& workspace);

// Fails with the workspace layer's Parse error when its file does not load.
control::ControlResult<control::McpServerMap> load_merged_mcp(const Layout& layout,
                                                              const std::filesystem::path& workspace);

// As load_merged_mcp, but an unloadable workspace layer is logged ("workspace
// MCP config unreadable; using device and team servers only") and left out.
control::McpServerMap load_merged_mcp_lossy(const Layout& layout, const std::filesystem::path& workspace);

}  // namespace keshd::workspace::team_mcp

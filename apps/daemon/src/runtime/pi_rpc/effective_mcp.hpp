#pragma once

// The effective MCP file of a workspace, "mcp.effective.json" in its
// configuration folder: the merged server map that the agent extension
// watches.

#include <filesystem>
#include <optional>

#include "core/layout.hpp"

namespace keshd::runtime::pi_rpc {

// Rewrites the workspace's effective file from its merged MCP map; with no
// workspace, does so for every workspace whose effective file names an
// existing directory. Never fails.
void refresh_effective_mcp(const Layout& layout, const std::optional<std::filesystem::path>& workspace);

}  // namespace keshd::runtime::pi_rpc

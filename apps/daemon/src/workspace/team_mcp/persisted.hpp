#pragma once

// The workspace layer of MCP servers: "mcp.json" in the workspace's
// configuration folder (teams/<active team>/state/workspaces/<key>/), whose
// "mcp" holds the workspace's own servers and "workspace" the workspace's
// path; other members are kept across writes. The file is replaced
// atomically, owner-only (its entries can hold variables and headers).

#include <filesystem>

#include "core/layout.hpp"
#include "workspace/control/error.hpp"
#include "workspace/control/mcp_server_config.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::team_mcp {

// teams/<active team>/state/workspaces/<16 hex digits of the workspace key>.
std::filesystem::path workspace_config_dir(const Layout& layout, const std::filesystem::path& workspace);
std::filesystem::path workspace_mcp_path(const Layout& layout, const std::filesystem::path& workspace);

// The layer's servers. Parse with the loader's text ("io: ..." or
// "parse: ...") when the file does not load; an "mcp" that is missing or is
// no valid server map reads as no servers.
control::ControlResult<control::McpServerMap> read_persisted_mcp(const Layout& layout,
                                                                 const std::filesystem::path& workspace);

// Replaces the layer's servers as a whole and records the workspace path;
// false, without writing, when "mcp" already holds exactly these servers.
// Io with the store's text when the file does not load or cannot be written.
control::ControlResult<bool> write_persisted_mcp(const Layout& layout, const std::filesystem::path& workspace,
                                                 const control::McpServerMap& servers);

}  // namespace keshd::workspace::team_mcp

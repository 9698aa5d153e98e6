#pragma once

// The effective MCP file of a workspace, "mcp.effective.json" in its
// configuration folder: the merged server map that the agent extension
// watches, each server reduced to what starting or reaching it takes (local:
// "type", "command", "environment"; "type" "remote": "type", "url",
// "headers"), and under "workspace" the workspace's path, which maps the
// folder back to its workspace. Replaced atomically and owner-only: entries
// hold variables and headers.

#include <filesystem>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "quorval/records/json_value.hpp"
#include "workspace/control/mcp_server_config.hpp"

namespace keshd::runtime::pi_rpc {

// Rewrites the workspace's effective file from its merged MCP map; with no
// workspace, does so for every workspace whose effective file names an
// existing directory. Never fails: a file that cannot be written is logged.
void refresh_effective_mcp(const Layout& layout, const std::optional<std::filesystem::path>& workspace);

// The file's content for a workspace and its merged servers.
quorval::records::JsonValue effective_mcp_document(const std::filesystem::path& workspace,
                                                   const workspace::control::McpServerMap& servers);

// Rewrites the workspace's effective file and answers the map as compact
// JSON for a host's environment; none when the map is empty.
std::optional<std::string> effective_mcp_servers(const Layout& layout,
                                                 const std::filesystem::path& workspace);

std::filesystem::path effective_mcp_path(const Layout& layout, const std::filesystem::path& workspace);

}  // namespace keshd::runtime::pi_rpc

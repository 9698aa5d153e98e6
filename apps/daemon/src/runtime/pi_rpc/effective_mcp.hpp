#pragma once

// The effective MCP file of a workspace, "mcp.effective.json" in its
// configuration folder: {"workspace": its path, "mcp": the servers the agent
// can reach}, which the agent extension watches. Of the merged layers the map
// keeps only what the agent can use: never "keshd-remote-tools" (the
// daemon's own), nothing disabled (boolean false), a remote server only with
// a url ({"type":"remote","url", "headers"}), a local one only with a command
// of texts whose program, when given as a path, exists
// ({"type":"local","command", "environment"}); the left-out remote and
// missing-program servers are logged. Written only when the map changed (the
// watcher then fires only on real changes), atomically and owner-only:
// entries hold variables and headers.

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

// The map the agent gets of the merged servers.
quorval::records::JsonValue effective_mcp_map(const workspace::control::McpServerMap& servers);

// The file's content for a workspace and its merged servers.
quorval::records::JsonValue effective_mcp_document(const std::filesystem::path& workspace,
                                                   const workspace::control::McpServerMap& servers);

// Rewrites the workspace's effective file and answers the map as compact
// JSON for a host's environment; none when the map is empty.
std::optional<std::string> effective_mcp_servers(const Layout& layout,
                                                 const std::filesystem::path& workspace);

std::filesystem::path effective_mcp_path(const Layout& layout, const std::filesystem::path& workspace);

}  // namespace keshd::runtime::pi_rpc

#pragma once

// The team layer of a workspace's MCP servers: the team cloud's cache when
// it holds servers, else the team's ".mcp" definition folders.

#include <filesystem>

#include "core/layout.hpp"
#include "workspace/control/mcp_server_config.hpp"

namespace keshd::workspace::team_mcp {

// With an onboarded team, its cloud cache (teams/<team>/state/cloud/mcp.json)
// when that is a JSON object holding an object under "mcpServers" (else
// "mcp"): each entry read as a team entry and converted, else as a server
// record, else skipped; nothing else is read then. Otherwise every "*.json"
// directly in the ".mcp" folder of resolve_team_dir(workspace, team) and
// then of the team's cloud folder, or, without a team, of the workspace's
// "quorval-team" folder; a later server of the same name replaces an
// earlier one; files of a folder are taken in byte order of their names.
//
// A file that does not read or parse is skipped, as is anything that is not
// a regular file of at most 1 MiB (a FIFO, a device, a huge file) and a
// ".mcp" folder or file reached through a link leading outside the folder
// that holds it. Never fails, logs nothing.
control::McpServerMap scan_team_mcp(const Layout& layout, const std::filesystem::path& workspace);

}  // namespace keshd::workspace::team_mcp

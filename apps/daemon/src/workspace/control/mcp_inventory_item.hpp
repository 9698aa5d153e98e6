#pragma once

// One MCP server as the capability-management answer lists it. Only the
// names of variables and headers travel: their values, command arguments
// and everything of a URL but its scheme and host never reach the item.

#include <string>
#include <string_view>

#include "quorval/proto/quorval/capability.pb.hpp"
#include "workspace/control/mcp_server_config.hpp"

namespace keshd::workspace::control {

// id and name: the server's name; source "builtin" (source "inherent"),
// "team" or "personal"; transport "http" when the record has a url, else
// "stdio"; command_or_url the reduced url, else the program, else empty;
// config_status "installed", runtime_status "unknown"; variable and header
// names sorted by bytes; read_only exactly for inherent servers.
quorval::AgentMcpInventoryItem to_inventory_item(std::string_view name, const McpServerConfig& server);

// "scheme://host[:port]" of a URL, user information, path, query and
// fragment dropped; "<remote>" when either part is missing.
std::string reduce_remote_url(std::string_view url);

}  // namespace keshd::workspace::control

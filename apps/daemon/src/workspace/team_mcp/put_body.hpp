#pragma once

// What a write of a workspace's MCP servers may store, and where: clients
// echo the merged map back, so team servers must not be copied into the
// workspace layer, and inherent servers belong to the device file.

#include <filesystem>
#include <set>
#include <string>

#include "core/layout.hpp"
#include "workspace/control/mcp_server_config.hpp"

namespace keshd::workspace::team_mcp {

// Keeps entries whose source is "inherent" or "workspace", drops those whose
// source is "team", and drops any other entry (no or another source) whose
// name is in `team_names` unless the name is inherent. Sources are kept.
control::McpServerMap filter_put_body(const control::McpServerMap& body,
                                      const std::set<std::string>& team_names);

struct PutBodySplit {
  control::McpServerMap workspace;  // the workspace layer, as a whole
  control::McpServerMap device;     // inherent servers, for the device file
};

// filter_put_body against the team layer's names, then every kept entry's
// source cleared and the inherent names set apart for the device file.
PutBodySplit split_put_body(const Layout& layout, const std::filesystem::path& workspace,
                            const control::McpServerMap& body);

}  // namespace keshd::workspace::team_mcp

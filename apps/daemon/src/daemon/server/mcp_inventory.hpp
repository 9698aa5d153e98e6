#pragma once

// The MCP part of an agent's capability-management answer: every server the
// team workspace's agents may use, by name.

#include <filesystem>
#include <vector>

#include "core/layout.hpp"
#include "quorval/proto/quorval/capability.pb.hpp"

namespace keshd::daemon::server {

// Brings the device layer up to date, then lists the merged servers of the
// workspace sorted by name (bytes). When the workspace layer does not load,
// logs "mcp inventory: merged read failed; reporting team layer only" and
// lists the team layer alone.
std::vector<quorval::AgentMcpInventoryItem> mcp_inventory(const Layout& layout,
                                                          const std::filesystem::path& team_workspace);

}  // namespace keshd::daemon::server

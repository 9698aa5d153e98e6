/*
 * Merges MCP servers from the device, the team and the workspace, with later layers winning by
 * name, and labels each result with its source. The two loaders differ only when the workspace's
 * own file cannot be read: one returns the error, the other logs it and goes on with an empty
 * workspace layer.
 */
#include "workspace/team_mcp/layers.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "workspace/device_mcp/device_mcp.hpp"
#include "workspace/team_mcp/inherent.hpp"
#include "workspace/team_mcp/persisted.hpp"
#include "workspace/team_mcp/scan.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace fs = std::filesystem;
using control::McpServerConfig;
using control::McpServerMap;

constexpr std::string_view kLogTarget = "keshd::workspace::team_mcp";

std::string layer_label(const std::string& name, const McpServerConfig* shared, const McpServerConfig* own) {
  // Tested first, so an inherent name keeps this label even when the workspace overrides its
  // settings.
  if (is_inherent(name)) return "inherent";
  // The shared map no longer tells device from team, so a device server that is not inherent is
  // labelled "team" too.
  if (shared != nullptr && (own == nullptr || same_server_settings(*shared, *own))) return "team";
  return "workspace";
}

// The pointer refers into the map, so it is valid only while that entry exists.
const McpServerConfig* find(const McpServerMap& servers, const std::string& name) {
  auto found = servers.find(name);
  return found == servers.end() ? nullptr : &found->second;
}

}  // namespace

McpServerMap shared_mcp_layers(const Layout& layout, const fs::path& workspace) {
  McpServerMap servers = device_mcp::load_device_mcp(layout);
  for (auto& [name, server] : scan_team_mcp(layout, workspace))
    servers.insert_or_assign(name, std::move(server));
  return servers;
}

McpServerMap merge_mcp_layers(const McpServerMap& shared, const McpServerMap& workspace) {
  McpServerMap merged;
  auto add = [&](const std::string& name) {
    // With shared {a, b} and workspace {b, c}, the first pass adds a and b, and the second skips b
    // and adds c.
    if (merged.contains(name)) return;
    const McpServerConfig* from_shared = find(shared, name);
    const McpServerConfig* own = find(workspace, name);
    // Each name comes from one of the two maps, so from_shared is not null whenever own is.
    McpServerConfig server = own != nullptr ? *own : *from_shared;
    server.source = layer_label(name, from_shared, own);
    merged.emplace(name, std::move(server));
  };
  for (const auto& [name, server] : shared)
    add(name);
  for (const auto& [name, server] : workspace)
    add(name);
  return merged;
}

control::ControlResult<McpServerMap> load_merged_mcp(const Layout& layout, const fs::path& workspace) {
  auto own = read_persisted_mcp(layout, workspace);
  // Returns before the shared layers are loaded, as they could not make up for the missing
  // workspace layer.
  if (!own) return std::unexpected(own.error());
  return merge_mcp_layers(shared_mcp_layers(layout, workspace), *own);
}

McpServerMap load_merged_mcp_lossy(const Layout& layout, const fs::path& workspace) {
  auto own = read_persisted_mcp(layout, workspace);
  if (!own) {
    log::warn(kLogTarget, "workspace MCP config unreadable; using device and team servers only",
              {{"workspace", text::path_text(workspace)}, {"error", own.error().display()}});
    return merge_mcp_layers(shared_mcp_layers(layout, workspace), {});
  }
  return merge_mcp_layers(shared_mcp_layers(layout, workspace), *own);
}

}  // namespace keshd::workspace::team_mcp

/*
 * Each call rebuilds the list from the layers and keeps no state between calls. The device layer
 * is refreshed first, since the merged read that follows should see it current. A failed merged
 * read is replaced in the same variable by the team scan, so the conversion and the sort serve
 * both outcomes.
 */
#include "daemon/server/mcp_inventory.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/device_mcp_layer.hpp"
#include "workspace/control/mcp_inventory_item.hpp"
#include "workspace/team_mcp/layers.hpp"
#include "workspace/team_mcp/scan.hpp"

namespace keshd::daemon::server {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server";

}  // namespace

std::vector<quorval::AgentMcpInventoryItem> mcp_inventory(const Layout& layout,
                                                          const std::filesystem::path& team_workspace) {
  runtime::ensure_device_mcp_layer(layout);
  auto merged = workspace::team_mcp::load_merged_mcp(layout, team_workspace);
  if (!merged) {
    log::warn(kLogTarget, "mcp inventory: merged read failed; reporting team layer only",
              {{"workspace", text::path_text(team_workspace)}, {"error", merged.error().display()}});
    merged = workspace::team_mcp::scan_team_mcp(layout, team_workspace);
  }
  std::vector<quorval::AgentMcpInventoryItem> items;
  items.reserve(merged->size());
  for (const auto& [name, server] : *merged)
    items.push_back(workspace::control::to_inventory_item(name, server));
  // The order is by byte value, not by alphabet: "Beta" comes before "alpha" because upper-case
  // letters have lower codes.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return items;
}

}  // namespace keshd::daemon::server

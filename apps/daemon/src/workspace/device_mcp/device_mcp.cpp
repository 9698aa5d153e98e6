/*
 * Reads the device file's server map and merges inherent servers into it. Reading goes through
 * typed records, while merging edits the raw JSON so that unrelated keys and servers survive the
 * rewrite.
 */
#include "workspace/device_mcp/device_mcp.hpp"

#include "workspace/device_mcp/raw_file.hpp"
#include "workspace/team_mcp/inherent.hpp"

namespace keshd::workspace::device_mcp {

using quorval::records::JsonValue;

control::McpServerMap load_device_mcp(const Layout& layout) {
  const JsonValue root = read_raw(layout);
  auto mcp = root.find("mcp");
  if (mcp == root.end()) return {};
  auto servers = quorval::records::from_json_value<control::McpServerMap>(*mcp);
  return servers ? std::move(*servers) : control::McpServerMap{};
}

control::ControlResult<bool> put_device_entries(const Layout& layout, const control::McpServerMap& servers) {
  // Returns before the lock and the read, so an empty map succeeds whatever the file holds.
  if (servers.empty()) return false;
  // Held until return, so the read and the write form one cycle.
  auto cycle = lock_device_file();
  JsonValue root = read_raw(layout);
  // An object added here does not count as a change by itself and is written only along with an
  // entry.
  if (!root.contains("mcp")) root["mcp"] = JsonValue::object();
  JsonValue& mcp = root["mcp"];
  if (!mcp.is_object())
    return std::unexpected(control::WorkspaceControlError::parse("device mcp is not an object"));

  bool changed = false;
  for (const auto& [name, server] : servers) {
    if (!team_mcp::is_inherent(name)) continue;
    control::McpServerConfig stored = server;
    // Cleared before the comparison, so a server that differs only in its source causes no write.
    stored.source.reset();
    JsonValue value = quorval::records::to_json_value(stored);
    auto existing = mcp.find(name);
    if (existing != mcp.end() && *existing == value) continue;
    mcp[name] = std::move(value);
    changed = true;
  }
  if (!changed) return false;
  if (auto written = write_raw(layout, root); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace keshd::workspace::device_mcp

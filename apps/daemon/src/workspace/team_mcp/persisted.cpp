/*
 * Stores and reads back one workspace's own MCP servers through ConfigStore. Reading and writing
 * both take their path from workspace_mcp_path, which depends on the active team as well as the
 * workspace. The read turns wrongly shaped content into an empty map and reports only load
 * failures; the write compares first and touches the document only when the servers differ.
 */
#include "workspace/team_mcp/persisted.hpp"

#include "config/home_tree.hpp"
#include "core/text.hpp"
#include "quorval/runtime_env/config_store.hpp"
#include "quorval/runtime_env/json_value.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace fs = std::filesystem;
namespace store = quorval::runtime_env::config_store;
using control::WorkspaceControlError;
using quorval::runtime_env::JsonValue;

}  // namespace

// The active team is asked for on each call, so the same workspace leads to another folder once
// the active team changes.
fs::path workspace_config_dir(const Layout& layout, const fs::path& workspace) {
  return layout.team_state_dir(config::home_tree::active_team(layout)) / "workspaces" /
         store::workspace_key(workspace);
}

fs::path workspace_mcp_path(const Layout& layout, const fs::path& workspace) {
  return workspace_config_dir(layout, workspace) / "mcp.json";
}

control::ControlResult<control::McpServerMap> read_persisted_mcp(const Layout& layout,
                                                                 const fs::path& workspace) {
  auto document = store::ConfigStore::load_at(workspace_mcp_path(layout, workspace));
  if (!document) return std::unexpected(WorkspaceControlError::parse(document.error().message()));
  if (!document->is_object()) return control::McpServerMap{};
  auto found = document->find("mcp");
  if (found == document->end()) return control::McpServerMap{};
  // A malformed layer reads as empty; the next successful write replaces it.
  auto servers = control::read_mcp_server_map(*found);
  if (!servers) return control::McpServerMap{};
  return std::move(*servers);
}

control::ControlResult<bool> write_persisted_mcp(const Layout& layout, const fs::path& workspace,
                                                 const control::McpServerMap& servers) {
  // Both values are built before apply_at, so the edit under the lock only compares and assigns.
  const JsonValue wanted = control::mcp_server_map_json(servers);
  const std::string workspace_text = text::path_text(workspace);
  // The store's edit holds the file's lock from read to rename.
  auto changed = store::ConfigStore::apply_at(
      workspace_mcp_path(layout, workspace), [&](JsonValue& document) -> std::expected<bool, std::string> {
        if (document.is_object()) {
          auto current = document.find("mcp");
          if (current != document.end() && quorval::runtime_env::json_equal(*current, wanted)) return false;
        } else {
          // A document that is no object cannot take members, so it is dropped for a fresh object;
          // read_persisted_mcp already showed it as no servers.
          document = JsonValue::object();
        }
        document["mcp"] = wanted;
        document["workspace"] = workspace_text;
        return true;
      });
  if (!changed) return std::unexpected(WorkspaceControlError::io(changed.error().message()));
  return *changed;
}

}  // namespace keshd::workspace::team_mcp

/*
 * Sorts the entries of a submitted server map into those to store for the workspace, those for the
 * device and those to drop, using a fresh scan of the team layer.
 */
#include "workspace/team_mcp/put_body.hpp"

#include "workspace/team_mcp/inherent.hpp"
#include "workspace/team_mcp/scan.hpp"

namespace keshd::workspace::team_mcp {

control::McpServerMap filter_put_body(const control::McpServerMap& body,
                                      const std::set<std::string>& team_names) {
  control::McpServerMap kept;
  for (const auto& [name, server] : body) {
    // An entry without a source also differs from "team", so its name decides: with team names
    // {"jira"}, a sourceless "jira" goes unless inherent, while one marked "workspace" stays.
    const bool keep = server.source == "inherent" || server.source == "workspace" ||
                      (server.source != "team" && (is_inherent(name) || !team_names.contains(name)));
    if (keep) kept.emplace(name, server);
  }
  return kept;
}

PutBodySplit split_put_body(const Layout& layout, const std::filesystem::path& workspace,
                            const control::McpServerMap& body) {
  std::set<std::string> team_names;
  for (const auto& [name, server] : scan_team_mcp(layout, workspace))
    team_names.insert(name);
  PutBodySplit split;
  for (auto& [name, server] : filter_put_body(body, team_names)) {
    control::McpServerConfig stored = server;
    // Cleared only after filtering, which needs the source.
    stored.source.reset();
    (is_inherent(name) ? split.device : split.workspace).emplace(name, std::move(stored));
  }
  return split;
}

}  // namespace keshd::workspace::team_mcp

/*
 * Asks DaemonConfig::load on each call and keeps nothing itself; a config that fails to load and
 * one without a team give the caller the same answer.
 */
#include "workspace/team_mcp/onboarded_team.hpp"

#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace keshd::workspace::team_mcp {

std::optional<std::string> onboarded_team_id(const Layout& layout) {
  auto config = config::DaemonConfig::load(layout.daemon_toml());
  if (!config || !config->active_team) return std::nullopt;
  std::string team(text::trim(*config->active_team));
  if (team.empty()) return std::nullopt;
  return team;
}

}  // namespace keshd::workspace::team_mcp

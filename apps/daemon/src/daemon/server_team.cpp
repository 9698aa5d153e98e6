// The server's adoption of a team during the start-up's team wait, and the
// rebuild of what depends on the team once it is known.

#include "config/provider_config/paths.hpp"
#include "config/provider_config/provider_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server.hpp"

namespace keshd::daemon {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server";

}  // namespace

void DaemonServer::adopt_team_from_disk(const Layout& layout) {
  auto on_disk = config::DaemonConfig::load(layout.daemon_toml());
  if (!on_disk || !on_disk->active_team || text::is_blank(*on_disk->active_team)) return;
  const std::string team = *on_disk->active_team;
  auto provider = config::provider_config::ProviderConfig::load_from_path(
      config::provider_config::path_for_team(layout, team));
  if (!provider) {
    log::warn(kLogTarget, "daemon.toml names a team whose backend.toml is unreadable; re-checking next cycle",
              {{"team_id", team}, {"error", provider.error().message}});
    return;
  }
  log::info(kLogTarget, "adopted team + identity from backend.toml (self-heal)",
            {{"team_id", team}, {"actor_id", provider->actor_id}});
  session_store_path = layout.team_state_dir(team) / "runtimes.toml";
  config.active_team = team;
  config.actor.id = provider->actor_id;
}

void DaemonServer::rebuild_for_team(const Layout& layout) {
  const std::string team = config.active_team ? *config.active_team : "";
  // The configuration's actor: the team wait may have adopted it after the
  // server was built unclaimed, with no actor of the backend's.
  if (auto made = quorval::types::mqtt::Topics::create(team, config.actor.id)) topics = std::move(*made);
  refresh_rpc_client_publisher();
  session_manager.reset();
  auto made = collab::SessionManager::create(publisher, team, config.actor.id, actor_id, layout.home());
  if (!made) {
    log::warn(kLogTarget, "quorval rebuild failed: " + made.error().message());
    return;
  }
  session_manager = std::move(*made);
  session_manager->set_live_tee(live_tee);
}

}  // namespace keshd::daemon

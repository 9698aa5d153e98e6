#include "sync/dispatch/dispatcher.hpp"

#include "config/daemon_config.hpp"
#include "core/layout.hpp"

namespace keshd::sync::dispatch {

SyncDispatcher::SyncDispatcher(std::filesystem::path home, std::shared_ptr<keshd::backend::Backend> backend)
    : home_(std::move(home)), shared_(std::make_shared<Shared>()), backend_(std::move(backend)) {}

// Nothing here waits, so one run is never interleaved with another of the
// same team; the per-team lock comes with the engine, whose tick does.
boost::asio::awaitable<SyncStatus> SyncDispatcher::sync_team(std::string team_id, bool force_sync,
                                                             bool /*allow_bulk_add*/,
                                                             bool /*allow_bulk_delete*/) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->statuses[team_id].syncing = true;
  }
  const bool skipped =
      !force_sync && !config::DaemonConfig::team_share_auto_sync_enabled_from_disk(Layout(home_));
  SyncStatus recorded;
  {
    std::lock_guard lock(shared_->mutex);
    SyncStatus& entry = shared_->statuses[team_id];
    entry.syncing = false;
    entry.skipped = skipped;
    if (!skipped) entry.last_error = std::string(kSyncNotAvailable);
    recorded = entry;
  }
  co_return recorded;
}

boost::asio::awaitable<SyncStatus> SyncDispatcher::status(std::string team_id) const {
  SyncStatus found;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->statuses.find(team_id); it != shared_->statuses.end()) found = it->second;
  }
  co_return found;
}

}  // namespace keshd::sync::dispatch

#pragma once

// SyncDispatcher: the daemon's single entry point for synchronising a team's
// shared folder with the cloud file service. A cheap handle: copies keep the
// home path and share the rest. Built once by the daemon server from the
// daemon home and its cloud backend.
//
// The sync engine itself (the tick with its pull, push and delete phases) is
// not part of this daemon yet: a sync that passes the automatic-sync gate
// ends as failed with `kSyncNotAvailable`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"

namespace keshd::sync::dispatch {

// The error of every sync that is not skipped, until the engine exists.
inline constexpr std::string_view kSyncNotAvailable =
    "team knowledge sync is not available yet on this daemon";

// A team's sync status; the defaults are the values before its first sync.
struct SyncStatus {
  std::optional<std::string> mode;
  std::string last_sync_at;
  bool syncing = false;
  std::optional<std::string> last_error;
  std::uint32_t pulled = 0;
  std::uint32_t pushed = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t failed = 0;
  // The last attempt did nothing because automatic sync is switched off.
  bool skipped = false;
  std::vector<std::string> oversize;
  std::optional<std::uint32_t> blocked_new_files;
  std::optional<std::uint32_t> blocked_deletes;
};

class SyncDispatcher {
 public:
  SyncDispatcher(std::filesystem::path home, std::shared_ptr<keshd::backend::Backend> backend);

  const std::filesystem::path& home() const { return home_; }
  const std::shared_ptr<keshd::backend::Backend>& backend() const { return backend_; }

  // One sync of the team; never fails: a failure shows as `last_error` of
  // the returned status, a switched-off automatic sync as `skipped`.
  // `force_sync` passes the automatic-sync gate; the bulk flags are the
  // confirmations handed to the engine.
  boost::asio::awaitable<SyncStatus> sync_team(std::string team_id, bool force_sync = false,
                                               bool allow_bulk_add = false, bool allow_bulk_delete = false);

  // The team's recorded status, or the initial one when it has none.
  boost::asio::awaitable<SyncStatus> status(std::string team_id) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, SyncStatus, std::less<>> statuses;
  };

  std::filesystem::path home_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<keshd::backend::Backend> backend_;
};

}  // namespace keshd::sync::dispatch

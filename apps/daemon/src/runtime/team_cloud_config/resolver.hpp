#pragma once

// TeamCloudConfigResolver: copies the team's MCP server definitions and its
// sealed environment secrets from the team cloud into two caches under the
// team's state directory ("cloud/mcp.json" and "cloud/_secrets/KEYID.enc.json")
// and reports what changed. The _secrets folder is made 0700 and each
// envelope 0600 on every reconcile of the environment. It never opens an envelope nor reads a server
// definition; files are rewritten only when their bytes change. Failures are
// logged and count as "unchanged": nothing is returned to the caller.
//
// reconcile skips the cloud while the team's last reconcile in which both
// halves succeeded is less than 60 s old.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::team_cloud_config {

inline constexpr std::chrono::seconds kReconcileSkipWindow{60};

struct TeamCloudOutcome {
  bool mcp_changed = false;
  bool env_changed = false;

  bool operator==(const TeamCloudOutcome&) const = default;
};

std::filesystem::path team_cloud_mcp_file(const Layout& layout, std::string_view team_id);
std::filesystem::path team_cloud_secrets_dir(const Layout& layout, std::string_view team_id);

// The mode of a cache file: the process defaults (mcp.json), or owner-only
// (0600) for the environment envelopes: sealed, but still the team's
// credentials, which no other user of the machine needs to read.
enum class CacheMode { ProcessDefaults, OwnerOnly };

// Writes `text` to `path` through a temporary file and a rename unless the
// file already holds exactly these bytes; true when it wrote. OwnerOnly
// writes the file 0600 and makes an unchanged one 0600 in place; a link at
// `path` is then never read through and is replaced by the file.
std::expected<bool, std::string> write_if_changed(const std::filesystem::path& path, const std::string& text,
                                                  CacheMode mode = CacheMode::ProcessDefaults);

// Replaces the team MCP cache with {"mcpServers": servers} (null counts as an
// empty object) under the team's write lock; true when it wrote. A
// successful update removes the legacy generated file.
std::expected<bool, std::string> replace_team_mcp_cache(const Layout& layout, const std::string& team_id,
                                                        const keshd::backend::JsonValue& servers);

// "team cloud config cache updated" when either flag is set.
void log_team_cloud_outcome(const std::string& team_id, bool mcp_changed, bool env_changed);

class TeamCloudConfigResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TeamCloudConfigResolver(Layout layout, std::shared_ptr<keshd::backend::Backend> backend);
  // With another monotonic clock (tests).
  TeamCloudConfigResolver(Layout layout, std::shared_ptr<keshd::backend::Backend> backend, Clock now);

  // Always asks the cloud: the MCP half, then the env half.
  boost::asio::awaitable<TeamCloudOutcome> reconcile_now(std::string team_id);
  // As reconcile_now, unless the team's last full success is under 60 s old.
  boost::asio::awaitable<TeamCloudOutcome> reconcile(std::string team_id);

 private:
  // None when the half failed; else whether its cache changed.
  boost::asio::awaitable<std::optional<bool>> reconcile_mcp(const std::string& team_id);
  boost::asio::awaitable<std::optional<bool>> reconcile_env(const std::string& team_id);

  Layout layout_;
  std::shared_ptr<keshd::backend::Backend> backend_;
  Clock now_;
  // Held only for one lookup or one insertion.
  core::sync::AsyncLock last_success_lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_success_;
};

}  // namespace keshd::runtime::team_cloud_config

/*
 * Builds the channel manager from the daemon's configuration and answers status, send and shutdown
 * requests without a gateway behind them. The builder settles the team first, then the
 * process-wide locale, then the store, so a configuration without a team leaves the locale as it
 * was. The manager's coroutines take one shared lock before they answer, so a call can wait behind
 * another that holds it.
 */
#include "channels/channel_manager.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "channels/locale.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::channels {
namespace {

constexpr std::string_view kLogTarget = "keshd::channels";

bool is_platform(std::string_view name) {
  return std::find(kPlatforms.begin(), kPlatforms.end(), name) != kPlatforms.end();
}

}  // namespace

ChannelManager::ChannelManager(std::string team_id, std::shared_ptr<backend_store::KeshdChannelStore> store)
    : team_id_(std::move(team_id)), store_(std::move(store)) {}

boost::asio::awaitable<std::vector<PlatformStatus>> ChannelManager::status_snapshot() const {
  auto guard = co_await lock_.lock();
  std::vector<PlatformStatus> snapshot;
  snapshot.reserve(kPlatforms.size());
  // The platform field is a view into kPlatforms, whose literals live as long as the program, so a
  // snapshot may outlive the manager.
  for (const std::string_view platform : kPlatforms)
    snapshot.push_back(PlatformStatus{.platform = platform, .status = {}});
  co_return snapshot;
}

boost::asio::awaitable<std::vector<BotStatus>> ChannelManager::wecom_bots_status() const {
  auto guard = co_await lock_.lock();
  co_return std::vector<BotStatus>{};
}

boost::asio::awaitable<std::vector<BotStatus>> ChannelManager::seatalk_bots_status() const {
  auto guard = co_await lock_.lock();
  co_return std::vector<BotStatus>{};
}

boost::asio::awaitable<std::expected<void, std::string>> ChannelManager::dispatch_send(
    std::string channel, std::string /*target*/, std::optional<std::string> /*message*/,
    std::optional<OutboundFile> /*file*/) {
  auto guard = co_await lock_.lock();
  // These two names are also in kPlatforms, so they must be tested before is_platform or they
  // would get its "not yet implemented" text. "discord" reaches that text, while "WeCom" ends as
  // an unknown channel because the comparison is case-sensitive.
  if (channel == "wecom") co_return std::unexpected(std::string("wecom not running"));
  if (channel == "seatalk") co_return std::unexpected(std::string("seatalk not running"));
  if (is_platform(channel))
    co_return std::unexpected(
        fmt::format("{}: send not yet implemented in v2; only WeCom/SeaTalk are wired", channel));
  co_return std::unexpected(fmt::format("unknown channel: {}", channel));
}

boost::asio::awaitable<void> ChannelManager::shutdown() {
  // Waiting for the lock means shutdown returns only after a call that holds it has finished.
  auto guard = co_await lock_.lock();
  co_return;
}

boost::asio::awaitable<std::shared_ptr<ChannelManager>> build_and_start_channel_manager(
    config::DaemonConfig config, std::shared_ptr<backend::Backend> backend) {
  // The id is trimmed before the empty check, so one made of blanks counts as no team, and the
  // manager keeps the trimmed form.
  const std::string team = config.active_team ? std::string(text::trim(*config.active_team)) : std::string();
  if (team.empty()) {
    log::info(kLogTarget, "channels: daemon has no team_id (run `keshd init`); skipping channel start");
    co_return nullptr;
  }
  if (config.locale) {
    set_gateway_locale(parse_locale_or_default(std::string_view(*config.locale)));
  } else {
    // Set even for the default, because the locale is shared by the process and an earlier build
    // may have left it on Chinese.
    set_gateway_locale(GatewayLocale::English);
  }
  // Without a backend there is nothing to store through: the manager has no store.
  auto store = backend ? std::make_shared<backend_store::KeshdChannelStore>(std::move(backend)) : nullptr;
  auto manager = std::make_shared<ChannelManager>(team, std::move(store));
  log::info(kLogTarget, "channel manager: start_enabled() completed");
  co_return manager;
}

}  // namespace keshd::channels

#pragma once

// Changes of the channel configuration and the rebuild of the channel
// manager that follows them. Each runs as a step of the main loop.
//
// reload_channels reads daemon.toml again, completes it from the active
// team's team.toml, keeps the running actor id, shuts the running manager
// down, makes the new record the server's configuration and starts a new
// manager from it. When either file cannot be read, the running channels
// and configuration stay as they are.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/server/channels/services.hpp"

namespace keshd::daemon::server::channels {

boost::asio::awaitable<void> reload_channels(ChannelCommandServices& services);

// Why a channel configuration was not saved: the text for the caller, and
// the same text for the log with no value of the configuration in it (a
// secret sent with the wrong JSON type must not reach the log).
struct ChannelSaveFailure {
  std::string text;
  std::string log_text;
};

// "null" (trimmed) removes the platform's record; any other text replaces it
// ("parse {platform}: {}"); a platform other than the eight fails with
// "unknown platform '{}'". The channels are then written to team.toml
// ("failed to persist team.toml: {}"; the change stays in memory) and the
// manager is reloaded.
boost::asio::awaitable<std::expected<void, ChannelSaveFailure>> try_save_channel_config(
    ChannelCommandServices& services, std::string platform, std::string config_json);

// Sets (or, blank, clears) the gateway model, persists team.toml and reloads;
// a failed write is logged and nothing is reloaded. A model of more than 256
// bytes (trimmed) is refused with an error in the log: nothing changes and
// nothing is written. The command has no reply to carry it.
boost::asio::awaitable<void> save_gateway_model(ChannelCommandServices& services, std::string model);

// Sets (or, blank, clears) the locale, applies it to the gateways at once and
// saves daemon.toml; a failed save is only logged. A locale of more than 256
// bytes is refused as the gateway model is.
void save_gateway_locale(ChannelCommandServices& services, std::string_view locale);

}  // namespace keshd::daemon::server::channels

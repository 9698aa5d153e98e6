#pragma once

// The reply texts of the reporting commands: channel states, bot states, the
// stored secret names and the WeCom bots' chat lists. Values of secrets are
// never part of a reply or a log line.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "daemon/server/channels/services.hpp"

namespace keshd::daemon::server::channels {

// Eight items in the fixed platform order: `platform`, `enabled` (from the
// configuration), `connected`, `last_error`. "[]" when it cannot be written.
boost::asio::awaitable<std::string> channel_status_payload(const ChannelCommandServices& services);

// One item per running bot gateway: {`botId`|`appId`, `connected`, `error`};
// "[]" without a manager or when it cannot be written.
boost::asio::awaitable<std::string> wecom_bots_status_payload(const ChannelCommandServices& services);
boost::asio::awaitable<std::string> seatalk_bots_status_payload(const ChannelCommandServices& services);

// {"keys":[…]}: the paths of the secrets stored for the active team; an
// empty list (and a warning) when the store cannot be read.
std::string channel_secret_keys_payload(const ChannelCommandServices& services);

// {"chats":[…],"errors":[…]} over the enabled WeCom bots that have an MCP
// API key, each asked in turn; all of them within the chat list time-out.
boost::asio::awaitable<std::string> wecom_chat_list_payload(const ChannelCommandServices& services);

}  // namespace keshd::daemon::server::channels

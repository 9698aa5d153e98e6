#pragma once

// The main loop's step for the chat channel commands: reload, save and set
// channel records, the gateway model and locale, the status lists, the
// stored secret names, the WeCom chat list, explicit chat sends and the
// WeChat and WeCom QR logins. One command is carried out to its end; a
// command with a reply answers on its one-shot (a reply nobody waits for is
// dropped quietly), the others only log their failures. Nothing here ends
// the loop.
//
// Replies holding secrets (the secret names, QR results with a bot token or
// secret) are never logged.

#include <boost/asio/awaitable.hpp>

#include "daemon/server/channels/services.hpp"
#include "daemon/server/control_socket/sock_command.hpp"

namespace keshd::daemon::server::channels {

// True for ChannelReload, ChannelStatus, WecomBotsStatus, SeatalkBotsStatus,
// ChannelSecretKeys, WecomChatList, ChannelSave, ChannelSet, GatewayModel,
// GatewayLocale, McpSend, ChannelSend, WechatQrStart, WechatQrPoll,
// WecomQrStart and WecomQrPoll.
bool is_channel_command(const control_socket::SockCommand& command);

// Carries out a channel command; any other command is ignored.
boost::asio::awaitable<void> handle_channel_command(control_socket::SockCommand command,
                                                    ChannelCommandServices& services);

}  // namespace keshd::daemon::server::channels

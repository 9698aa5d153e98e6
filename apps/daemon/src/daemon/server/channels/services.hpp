#pragma once

// What the channel control commands need of the server: its in-memory
// configuration, the daemon home, the slot of the optional running channel
// manager, the outside addresses with the request time-outs, and the look-up
// of a chat reply token. All of it belongs to the main loop, which runs one
// command at a time, so nothing here locks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "backend/backend.hpp"
#include "channels/channel_manager.hpp"
#include "channels/endpoints.hpp"
#include "config/daemon_config.hpp"
#include "core/layout.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::channels {

using ChannelManager = keshd::channels::ChannelManager;

// The longest the main loop waits for the WeCom chat lists of all bots
// together: the requests have no bound of their own, and the loop serves
// nothing else meanwhile.
inline constexpr std::chrono::milliseconds kWecomChatListTimeout{std::chrono::seconds(15)};

struct ChannelCommandSettings {
  keshd::channels::GatewayEndpoints endpoints;
  std::chrono::milliseconds wecom_chat_list_timeout = kWecomChatListTimeout;
  std::chrono::milliseconds wechat_qr_start_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds wechat_qr_poll_timeout{std::chrono::seconds(35)};
  std::chrono::milliseconds wecom_qr_start_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds wecom_qr_poll_timeout{std::chrono::seconds(10)};
};

// A chat binding found by its reply token: the binding text
// ("wecom://…", "seatalk://…").
struct ReplyTokenBinding {
  std::string binding;
};

// What an mcp-send asks of the chat core for a session's running turn.
struct TurnAttachmentHooks {
  std::function<bool(std::string_view session_id)> is_open;
  // attach_to_running_turn over the running channel manager: its answer or
  // error text.
  std::function<boost::asio::awaitable<std::expected<quorval::records::JsonValue, std::string>>(
      const std::shared_ptr<ChannelManager>& manager, std::string session_id, std::string file_path,
      std::string binding)>
      attach;
};

struct ChannelCommandServices {
  config::DaemonConfig& config;
  Layout layout;
  std::shared_ptr<ChannelManager>& channel_manager;
  ChannelCommandSettings settings;
  // The stored binding of a reply token; none for an unknown token. Unset:
  // no token is known.
  std::function<std::optional<ReplyTokenBinding>(std::string_view reply_token)> binding_for_reply_token;
  // The agent session a reply token was issued to; none when unknown.
  std::function<std::optional<std::string>(std::string_view reply_token)> session_for_reply_token;
  // Unset: no turn is ever open for attachments.
  TurnAttachmentHooks turn_attachments;
  // The chat store of a channel manager rebuilt by a reload works over it.
  std::shared_ptr<backend::Backend> backend;
};

}  // namespace keshd::daemon::server::channels

#pragma once

// Explicit chat sends through the channel manager: "channel-send" (the
// desktop program, the command line, the cron executor) with its channel and
// target given, and "mcp-send" (an agent's chat tool) routed by the chat
// binding of its reply token. Both refuse a placeholder target before the
// channel manager is consulted.
//
// mcp-send here routes and sends; recording the send in the chat's session
// and attaching a file to a running turn come with the chat store.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/channels/services.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::channels {

// The reply of "channel-send": {"ok":true,"result":{channel,target,media_sent}}
// or {"ok":false,"error":…}.
boost::asio::awaitable<std::string> channel_send_reply(ChannelCommandServices& services,
                                                       const quorval::records::JsonValue& request);

// The `result` of an "mcp-send" ({channel,target,binding,message_sent,
// file_sent}) or its error.
boost::asio::awaitable<std::expected<quorval::records::JsonValue, std::string>> handle_mcp_send(
    ChannelCommandServices& services, const quorval::records::JsonValue& request);

// A binding's scheme and default send target (none for platforms whose
// binding names no chat), or "binding missing scheme: {}", "wecom binding
// malformed: {}", "unknown wecom binding kind: {}", "seatalk binding
// malformed: {}", "seatalk binding missing app id: {}", "unknown seatalk
// binding kind: {}", "unknown binding scheme: {}".
struct BindingTarget {
  std::string scheme;
  std::optional<std::string> target;
  bool operator==(const BindingTarget&) const = default;
};
std::expected<BindingTarget, std::string> parse_binding_to_target(std::string_view binding);

// The channel and send target of an mcp-send from the binding and the two
// optional overrides.
struct SendRoute {
  std::string channel;
  std::string target;
  bool operator==(const SendRoute&) const = default;
};
std::expected<SendRoute, std::string> resolve_mcp_send_route(std::string_view binding,
                                                             std::optional<std::string_view> channel_override,
                                                             std::optional<std::string_view> target_override);

}  // namespace keshd::daemon::server::channels

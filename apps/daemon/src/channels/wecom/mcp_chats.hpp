#pragma once

// The chat list of a WeCom AI bot, read through the WeCom server API's bot
// message MCP endpoint with the bot's MCP API key.
//
// The answer is a JSON-RPC 2.0 response, as plain JSON or as a server-sent
// event stream (the last "data:" line carries it). Its `result.content`
// holds a text item whose text is the WeCom payload: `errcode`, `errmsg` and
// the chats under `session_list`, each with `chat_id`, `chat_name`,
// `chat_type` and `last_msg_time` (numbers are taken as their decimal text).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "channels/endpoints.hpp"

namespace keshd::channels::wecom_mcp {

struct BotChat {
  std::string chat_id;
  std::string chat_name;
  std::string chat_type;
  std::string last_msg_time;
  bool operator==(const BotChat&) const = default;
};

// The rows of a message_aibot_sessions_list answer, or "wecom mcp: bad
// envelope: {}", "wecom mcp: {}" (a JSON-RPC error), "wecom mcp: errcode {}
// {}", "wecom mcp: response carried no content", "wecom mcp: bad payload: {}".
std::expected<std::vector<BotChat>, std::string> parse_chats(std::string_view body);

// Posts the list request with the (trimmed) key; the request gives up after
// `timeout`. Errors never show the key: it is masked in every text.
boost::asio::awaitable<std::expected<std::vector<BotChat>, std::string>> list_chats(
    const GatewayEndpoints& endpoints, std::string api_key, std::chrono::milliseconds timeout);

}  // namespace keshd::channels::wecom_mcp

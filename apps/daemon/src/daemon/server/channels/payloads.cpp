/*
 * Builds the JSON reply texts that report channel state, from the loaded configuration and, when
 * one is running, the channel manager. Each payload function gathers its records, turns them into
 * a JSON array or object, and has compact_or write it with a fallback of the same shape, so a
 * caller can parse the reply even when writing fails. The manager may be absent, and each function
 * that uses it tests the pointer before awaiting it. The chat list is the exception in its source:
 * it asks the WeCom endpoint directly, bot by bot, and needs no manager.
 */
#include "daemon/server/channels/payloads.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "channels/wecom/mcp_chats.hpp"
#include "config/team_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/channels/replies.hpp"

namespace keshd::daemon::server::channels {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::channels";
constexpr std::string_view kEmptyChatList = R"({"chats":[],"errors":[]})";

// A platform without a configuration section counts as disabled, the same as one whose section has
// enabled off.
template <class Record>
bool record_enabled(const std::optional<Record>& record) {
  return record.has_value() && record->enabled;
}

// Maps a platform name to its configuration section. The names must match the entries of
// kPlatforms and of the manager's snapshot exactly; a name without a branch here is reported as
// disabled, so a new platform needs its own line.
bool platform_enabled(const config::ChannelsConfig& channels, std::string_view platform) {
  if (platform == "discord") return record_enabled(channels.discord);
  if (platform == "wecom") return record_enabled(channels.wecom);
  if (platform == "feishu") return record_enabled(channels.feishu);
  if (platform == "kook") return record_enabled(channels.kook);
  if (platform == "wechat") return record_enabled(channels.wechat);
  if (platform == "wechatpad") return record_enabled(channels.wechatpad);
  if (platform == "email") return record_enabled(channels.email);
  if (platform == "seatalk") return record_enabled(channels.seatalk);
  return false;
}

// Keeps the field in the reply as an explicit null when there is no text, so the set of keys is
// the same for every item.
JsonValue text_or_null(const std::optional<std::string>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// Shared by the WeCom and SeaTalk replies, which differ only in the name of the id field. The list
// is written as a whole: one bot error that is not valid UTF-8 turns the entire reply into "[]",
// not just that bot's item.
std::string bots_payload(const std::vector<keshd::channels::BotStatus>& bots, const char* id_key) {
  JsonValue items = JsonValue::array();
  for (const auto& bot : bots) {
    JsonValue item = JsonValue::object();
    item[id_key] = bot.id;
    item["connected"] = bot.status.connected;
    item["error"] = text_or_null(bot.status.last_error);
    items.push_back(std::move(item));
  }
  return compact_or(items, "[]");
}

}  // namespace

boost::asio::awaitable<std::string> channel_status_payload(const ChannelCommandServices& services) {
  std::vector<keshd::channels::PlatformStatus> snapshot;
  if (services.channel_manager) {
    snapshot = co_await services.channel_manager->status_snapshot();
  } else {
    // Without a manager the list still names each known platform, with a default status, so the
    // reader gets the same items as when the manager runs.
    for (const std::string_view platform : keshd::channels::kPlatforms)
      snapshot.push_back({.platform = platform, .status = {}});
  }
  JsonValue items = JsonValue::array();
  for (const auto& entry : snapshot) {
    JsonValue item = JsonValue::object();
    item["platform"] = std::string(entry.platform);
    // Enabled comes from the configuration and connected from the snapshot, so the two can
    // disagree, for example when a platform is enabled but no manager is running.
    item["enabled"] = platform_enabled(services.config.channels, entry.platform);
    item["connected"] = entry.status.connected;
    item["last_error"] = text_or_null(entry.status.last_error);
    items.push_back(std::move(item));
  }
  co_return compact_or(items, "[]");
}

boost::asio::awaitable<std::string> wecom_bots_status_payload(const ChannelCommandServices& services) {
  if (!services.channel_manager) co_return std::string("[]");
  const auto bots = co_await services.channel_manager->wecom_bots_status();
  co_return bots_payload(bots, "botId");
}

boost::asio::awaitable<std::string> seatalk_bots_status_payload(const ChannelCommandServices& services) {
  if (!services.channel_manager) co_return std::string("[]");
  const auto bots = co_await services.channel_manager->seatalk_bots_status();
  co_return bots_payload(bots, "appId");
}

std::string channel_secret_keys_payload(const ChannelCommandServices& services) {
  JsonValue keys = JsonValue::array();
  // With no active team the store is asked with an empty team name; the function does not return
  // early.
  const std::string team = services.config.active_team.value_or("");
  if (auto stored = config::team_config::stored_secret_keys(services.layout, team)) {
    for (const auto& key : *stored)
      keys.push_back(key);
  } else {
    // The failure is only logged. The array is still empty at this point, so the caller cannot
    // tell an unreadable store from one that holds no secrets.
    log::warn(kLogTarget, "channel-secret-keys: secret store unreadable",
              {{"error", stored.error().message}});
  }
  JsonValue reply = JsonValue::object();
  reply["keys"] = std::move(keys);
  return compact_or(reply, R"({"keys":[]})");
}

boost::asio::awaitable<std::string> wecom_chat_list_payload(const ChannelCommandServices& services) {
  JsonValue chats = JsonValue::array();
  JsonValue errors = JsonValue::array();
  const auto& wecom = services.config.channels.wecom;
  // The bots are held in a local vector, so the loop does not walk the configuration itself while
  // it is suspended in a request. Without a WeCom section the vector is empty and the reply has
  // two empty lists.
  const std::vector<config::WeComBot> bots = wecom ? wecom->resolved_bots() : std::vector<config::WeComBot>{};
  // One bound for the whole list: the main loop serves nothing else while it
  // waits, however many bots there are. A bot asked after the bound has passed
  // fails at once as a timed-out request.
  const auto deadline = std::chrono::steady_clock::now() + services.settings.wecom_chat_list_timeout;
  for (const auto& bot : bots) {
    if (!bot.enabled) continue;
    // The trimmed view points into the temporary made by value_or, so it is copied into a string
    // within the same statement. A key of blanks only counts as no key, and the bot is skipped
    // without an entry in errors.
    const std::string key(text::trim(bot.api_key.value_or("")));
    if (key.empty()) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each bot gets what is left of the shared bound: with 15 s in total and 6 s spent on the
    // first bot, the second may take 9 s. Once the bound has passed, left is zero or negative and
    // is raised to 1 ms, so the request still gets a positive time-out.
    auto listed = co_await keshd::channels::wecom_mcp::list_chats(
        services.settings.endpoints, key, std::max(left, std::chrono::milliseconds(1)));
    if (!listed) {
      // A failed bot adds one entry to errors and the loop goes on, so chats already collected and
      // the bots still to come are kept.
      log::warn(kLogTarget, "wecom chat list failed", {{"bot_id", bot.bot_id}, {"error", listed.error()}});
      JsonValue item = JsonValue::object();
      item["botId"] = bot.bot_id;
      item["error"] = listed.error();
      errors.push_back(std::move(item));
      continue;
    }
    for (const auto& chat : *listed) {
      JsonValue item = JsonValue::object();
      item["botId"] = bot.bot_id;
      item["botName"] = text_or_null(bot.bot_name);
      item["chatId"] = chat.chat_id;
      item["chatName"] = chat.chat_name;
      item["chatType"] = chat.chat_type;
      item["lastMsgTime"] = chat.last_msg_time;
      chats.push_back(std::move(item));
    }
  }
  JsonValue reply = JsonValue::object();
  reply["chats"] = std::move(chats);
  reply["errors"] = std::move(errors);
  co_return compact_or(reply, kEmptyChatList);
}

}  // namespace keshd::daemon::server::channels

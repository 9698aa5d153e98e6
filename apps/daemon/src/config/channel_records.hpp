#pragma once

// The Discord, KOOK, Feishu and WeChat channel records of ChannelsConfig.
// Each is read from its table in team.toml and from the JSON text of a
// channel save (records::from_json), with the same keys in both. Secret
// values (bot_token, app_secret, ilink_token) read as empty text when absent,
// since team.toml keeps them in the team secret map.

#include <optional>
#include <string>

#include "quorval/records/describe.hpp"

namespace keshd::config {

struct DiscordChannel {
  bool enabled = false;
  std::string bot_token;
  // When set and not empty: the only user allowed to write to the bot directly.
  std::optional<std::string> default_username;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = DiscordChannel;
    return rec::record("DiscordChannel", rec::field("enabled", &R::enabled),
                       rec::field("bot_token", &R::bot_token).or_default(),
                       rec::field("default_username", &R::default_username).or_default().skip_if_none(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const DiscordChannel&) const = default;
};

struct KookChannel {
  bool enabled = false;
  std::string bot_token;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = KookChannel;
    return rec::record("KookChannel", rec::field("enabled", &R::enabled),
                       rec::field("bot_token", &R::bot_token).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const KookChannel&) const = default;
};

struct FeishuChannel {
  bool enabled = false;
  std::string app_id;
  std::string app_secret;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = FeishuChannel;
    return rec::record("FeishuChannel", rec::field("enabled", &R::enabled), rec::field("app_id", &R::app_id),
                       rec::field("app_secret", &R::app_secret).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const FeishuChannel&) const = default;
};

struct WeChatChannel {
  bool enabled = false;
  std::string ilink_account;
  std::string ilink_token;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeChatChannel;
    return rec::record("WeChatChannel", rec::field("enabled", &R::enabled),
                       rec::field("ilink_account", &R::ilink_account),
                       rec::field("ilink_token", &R::ilink_token).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const WeChatChannel&) const = default;
};

}  // namespace keshd::config

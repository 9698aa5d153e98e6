#pragma once

// ChannelsConfig: a team's chat channel settings, the `channels` table of
// team.toml: the gateway model and one optional record per platform. An
// absent platform is not configured. DaemonConfig carries it once the team
// file has been merged in; daemon.toml never holds it.

#include <optional>
#include <string>

#include "config/channel_records.hpp"
#include "config/email_channel.hpp"
#include "config/seatalk_channel.hpp"
#include "config/wechatpad_channel.hpp"
#include "config/wecom_channel.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::config {

struct ChannelsConfig {
  // Default model of the sessions the gateways start: a model name, or a
  // provider and a model joined by "/".
  std::optional<std::string> model;
  std::optional<DiscordChannel> discord;
  std::optional<WeComChannel> wecom;
  std::optional<FeishuChannel> feishu;
  std::optional<KookChannel> kook;
  std::optional<WeChatChannel> wechat;
  std::optional<WeChatPadChannel> wechatpad;
  std::optional<EmailChannel> email;
  std::optional<SeaTalkChannel> seatalk;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ChannelsConfig;
    return rec::record("ChannelsConfig", rec::field("model", &R::model).or_default().skip_if_none(),
                       rec::field("discord", &R::discord).or_default().skip_if_none(),
                       rec::field("wecom", &R::wecom).or_default().skip_if_none(),
                       rec::field("feishu", &R::feishu).or_default().skip_if_none(),
                       rec::field("kook", &R::kook).or_default().skip_if_none(),
                       rec::field("wechat", &R::wechat).or_default().skip_if_none(),
                       rec::field("wechatpad", &R::wechatpad).or_default().skip_if_none(),
                       rec::field("email", &R::email).or_default().skip_if_none(),
                       rec::field("seatalk", &R::seatalk).or_default().skip_if_none());
  }
  bool operator==(const ChannelsConfig&) const = default;
};

}  // namespace keshd::config

// ChannelsConfig reads like any described record, but its TOML table is
// written with the platform keys sorted by name, as team.toml shows them.
namespace quorval::records {

class JsonReader;
class JsonWriter;
class TomlContext;
class TomlValue;

template <class T>
struct Codec;

template <>
struct Codec<keshd::config::ChannelsConfig> {
  static bool read_json(JsonReader& r, keshd::config::ChannelsConfig& out);
  static void write_json(JsonWriter& w, const keshd::config::ChannelsConfig& value);
  static bool read_toml(TomlContext& c, const TomlValue& value, keshd::config::ChannelsConfig& out);
  static bool write_toml(TomlContext& c, const keshd::config::ChannelsConfig& value, TomlValue& out);
};

}  // namespace quorval::records

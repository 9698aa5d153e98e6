#pragma once

// WeChatPadChannel: a WeChat account reached through a pad-protocol HTTP
// service, with the local port for its callbacks and the admission policies.
// No key of it is a secret, so the whole table stays in team.toml.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::config {

// "allowlist": what dm_policy and group_policy read as when absent.
inline std::string default_wechatpad_policy() {
  return "allowlist";
}

struct WeChatPadChannel {
  bool enabled = false;
  std::string server_url;           // blank: the gateway's default service
  std::uint16_t callback_port = 0;  // 0: the gateway's default port
  std::string account_wxid;
  std::optional<std::int64_t> login_at;  // carried to the gateway unread
  std::string dm_policy = default_wechatpad_policy();
  std::vector<std::string> allow_from;
  std::string group_policy = default_wechatpad_policy();
  std::vector<std::string> group_allow_from;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeChatPadChannel;
    return rec::record("WeChatPadChannel", rec::field("enabled", &R::enabled),
                       rec::field("server_url", &R::server_url).or_default(),
                       rec::field("callback_port", &R::callback_port).or_default(),
                       rec::field("account_wxid", &R::account_wxid).or_default(),
                       rec::field("login_at", &R::login_at).or_default().skip_if_none(),
                       rec::field("dm_policy", &R::dm_policy).or_default(),
                       rec::field("allow_from", &R::allow_from).or_default(),
                       rec::field("group_policy", &R::group_policy).or_default(),
                       rec::field("group_allow_from", &R::group_allow_from).or_default(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const WeChatPadChannel&) const = default;
};

}  // namespace keshd::config

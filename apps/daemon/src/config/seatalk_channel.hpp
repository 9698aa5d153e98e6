#pragma once

// SeaTalkChannel: the SeaTalk bots of a team and the admission settings they
// share. The channel's own app_id/app_secret/system_prompt are the older
// single-bot form; consumers take the bots from resolved_bots.

#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::config {

// "websocket"
std::string default_seatalk_mode();
// "open"
std::string default_seatalk_dm_policy();
// "open"
std::string default_seatalk_group_policy();

struct SeaTalkBot {
  bool enabled = true;
  std::string app_id;
  std::string app_secret;
  std::optional<std::string> system_prompt;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = SeaTalkBot;
    return rec::record("SeaTalkBot", rec::field("enabled", &R::enabled).or_default(),
                       rec::field("app_id", &R::app_id),
                       rec::field("app_secret", &R::app_secret).or_default(),
                       rec::field("system_prompt", &R::system_prompt).or_default().skip_if_none(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const SeaTalkBot&) const = default;
};

struct SeaTalkChannel {
  bool enabled = false;
  std::string app_id;
  std::string app_secret;
  // Values are kept as written; only the gateway gives them a meaning.
  std::string mode = default_seatalk_mode();
  std::string dm_policy = default_seatalk_dm_policy();
  std::vector<std::string> allow_from;
  std::string group_policy = default_seatalk_group_policy();
  std::vector<std::string> group_allow_from;
  std::optional<std::string> system_prompt;
  std::vector<SeaTalkBot> bots;

  // The bots to run: a copy of `bots` when it has any (the single-bot keys
  // are then ignored), else one enabled bot made of app_id, app_secret and
  // system_prompt when app_id is not empty, else none. The admission
  // settings stay with the channel; `enabled` of the channel is not looked at.
  std::vector<SeaTalkBot> resolved_bots() const;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = SeaTalkChannel;
    return rec::record(
        "SeaTalkChannel", rec::field("enabled", &R::enabled), rec::field("app_id", &R::app_id).or_default(),
        rec::field("app_secret", &R::app_secret).or_default(), rec::field("mode", &R::mode).or_default(),
        rec::field("dm_policy", &R::dm_policy).or_default(),
        rec::field("allow_from", &R::allow_from).or_default(),
        rec::field("group_policy", &R::group_policy).or_default(),
        rec::field("group_allow_from", &R::group_allow_from).or_default(),
        rec::field("system_prompt", &R::system_prompt).or_default().skip_if_none(),
        rec::field("bots", &R::bots).or_default());
  }
  bool operator==(const SeaTalkChannel&) const = default;
};

}  // namespace keshd::config

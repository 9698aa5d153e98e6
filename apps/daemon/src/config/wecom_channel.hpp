#pragma once

// WeComChannel: the WeCom AI bots of a team and the streaming settings every
// WeCom gateway receives. The channel's own bot_id/secret/encoding_aes_key
// are the older single-bot form; consumers take the bots from resolved_bots.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::config {

struct WeComBot {
  bool enabled = true;
  std::string bot_id;
  std::string secret;
  std::optional<std::string> encoding_aes_key;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> system_prompt;
  std::optional<std::string> api_key;
  std::optional<std::string> bot_name;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeComBot;
    return rec::record("WeComBot", rec::field("enabled", &R::enabled).or_default(),
                       rec::field("bot_id", &R::bot_id), rec::field("secret", &R::secret).or_default(),
                       rec::field("encoding_aes_key", &R::encoding_aes_key).or_default().skip_if_none(),
                       rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
                       rec::field("agent_type", &R::agent_type).or_default().skip_if_none(),
                       rec::field("system_prompt", &R::system_prompt).or_default().skip_if_none(),
                       rec::field("api_key", &R::api_key).or_default().skip_if_none(),
                       rec::field("bot_name", &R::bot_name).or_default().skip_if_none(),
                       rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const WeComBot&) const = default;
};

struct WeComChannel {
  bool enabled = false;
  std::string bot_id;
  std::string secret;
  std::optional<std::string> encoding_aes_key;
  std::vector<WeComBot> bots;
  std::uint64_t stream_max_secs = 240;
  std::uint64_t progress_frame_gap_secs = 10;
  std::uint32_t final_max_retries = 3;

  // The bots to run: a copy of `bots` when it has any (the single-bot keys
  // are then ignored), else one enabled bot made of the single-bot keys when
  // bot_id is not empty, else none. `enabled` of the channel is not looked at.
  std::vector<WeComBot> resolved_bots() const;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = WeComChannel;
    return rec::record("WeComChannel", rec::field("enabled", &R::enabled),
                       rec::field("bot_id", &R::bot_id).or_default(),
                       rec::field("secret", &R::secret).or_default(),
                       rec::field("encoding_aes_key", &R::encoding_aes_key).or_default().skip_if_none(),
                       rec::field("bots", &R::bots).or_default(),
                       rec::field("stream_max_secs", &R::stream_max_secs).or_default(),
                       rec::field("progress_frame_gap_secs", &R::progress_frame_gap_secs).or_default(),
                       rec::field("final_max_retries", &R::final_max_retries).or_default());
  }
  bool operator==(const WeComChannel&) const = default;
};

}  // namespace keshd::config

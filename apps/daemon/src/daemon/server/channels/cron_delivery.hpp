#pragma once

// Where a scheduled job's reply for a chat goes, from the chat binding its
// reply token stands for: the channel and the target that channel's
// explicit send understands. Failures, as text:
//   the binding's own parse error (see parse_binding_to_target)
//   cron binding      "this reply_token is a cron run, not a chat — pass single:<userid> or group:<chatid>"
//   no chat to pin    "channel {} has no pin-able chat id; set delivery.to to an explicit target (wecom: single:<userid> or group:<chatid>)"
//   wecom             "wecom user id is empty", "wecom chat id is empty", "unexpected wecom dispatch target: {}"
//   seatalk           "seatalk app id is empty", "seatalk user id is empty", "seatalk chat id is empty",
//                     "unexpected seatalk dispatch target: {}"
// Other schemes deliver to the binding's default target unchanged.

#include <expected>
#include <string>
#include <string_view>

namespace keshd::daemon::server::channels {

struct CronDelivery {
  std::string channel;
  std::string to;
  bool operator==(const CronDelivery&) const = default;
};

std::expected<CronDelivery, std::string> cron_delivery_target(std::string_view binding);

}  // namespace keshd::daemon::server::channels

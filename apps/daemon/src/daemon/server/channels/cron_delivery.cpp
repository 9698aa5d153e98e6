/*
 * Turns a chat binding into the channel and target a scheduled job delivers to. The shared binding
 * parser gives a dispatch target with "user:" or "chat:" in it; for wecom and seatalk this is
 * rewritten with "single:" or "group:". Empty ids, which the parser lets through, are refused
 * here.
 */
#include "daemon/server/channels/cron_delivery.hpp"

#include <fmt/format.h>

#include "daemon/server/channels/chat_sends.hpp"

namespace keshd::daemon::server::channels {
namespace {

// "user:u1" becomes "single:u1" and "chat:c1" becomes "group:c1".
std::expected<CronDelivery, std::string> wecom_delivery(const std::string& target) {
  if (target.starts_with("user:")) {
    const std::string id = target.substr(5);
    if (id.empty()) return std::unexpected(std::string("wecom user id is empty"));
    return CronDelivery{.channel = "wecom", .to = "single:" + id};
  }
  if (target.starts_with("chat:")) {
    const std::string id = target.substr(5);
    if (id.empty()) return std::unexpected(std::string("wecom chat id is empty"));
    return CronDelivery{.channel = "wecom", .to = "group:" + id};
  }
  return std::unexpected(fmt::format("unexpected wecom dispatch target: {}", target));
}

// Only the word after the slash changes: "bot:a1/chat:c9" is cut into app id "a1" and "chat:c9"
// and becomes "bot:a1/group:c9".
std::expected<CronDelivery, std::string> seatalk_delivery(const std::string& target) {
  const auto unexpected_form = [&] {
    return std::unexpected(fmt::format("unexpected seatalk dispatch target: {}", target));
  };
  if (!target.starts_with("bot:")) return unexpected_form();
  const std::string rest = target.substr(4);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return unexpected_form();
  const std::string app_id = rest.substr(0, slash);
  const std::string chat = rest.substr(slash + 1);
  std::string kind;
  std::string id;
  if (chat.starts_with("user:")) {
    kind = "single";
    id = chat.substr(5);
  } else if (chat.starts_with("chat:")) {
    kind = "group";
    id = chat.substr(5);
  } else {
    return unexpected_form();
  }
  // The emptiness tests come after the form is settled, so "bot:/x" is reported as an unexpected
  // target, not as a missing app id.
  if (app_id.empty()) return std::unexpected(std::string("seatalk app id is empty"));
  if (id.empty())
    return std::unexpected(std::string(kind == "single" ? "seatalk user id is empty" : "seatalk chat id is empty"));
  return CronDelivery{.channel = "seatalk", .to = fmt::format("bot:{}/{}:{}", app_id, kind, id)};
}

}  // namespace

std::expected<CronDelivery, std::string> cron_delivery_target(std::string_view binding) {
  auto parsed = parse_binding_to_target(binding);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Has to precede the test for a missing target: a cron binding has none either and would get the
  // general message instead.
  if (parsed->scheme == "cron")
    return std::unexpected(
        std::string("this reply_token is a cron run, not a chat — pass single:<userid> or group:<chatid>"));
  if (!parsed->target)
    return std::unexpected(fmt::format(
        "channel {} has no pin-able chat id; set delivery.to to an explicit target (wecom: single:<userid> or "
        "group:<chatid>)",
        parsed->scheme));
  if (parsed->scheme == "wecom") return wecom_delivery(*parsed->target);
  if (parsed->scheme == "seatalk") return seatalk_delivery(*parsed->target);
  return CronDelivery{.channel = parsed->scheme, .to = *parsed->target};
}

}  // namespace keshd::daemon::server::channels

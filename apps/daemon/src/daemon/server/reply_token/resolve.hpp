#pragma once

// The answer of the control word "resolve-reply-token": where a scheduled
// job's reply for a chat must go. The token is trimmed; a blank one is
// "missing reply_token"; a token that names no stored chat binding is
// "unknown reply_token — use the token from this chat's prompt"; otherwise
// the delivery `channel` and `to` of the binding. One compact JSON object.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::daemon::server::reply_token {

// Where a chat binding delivers: its channel and target.
struct DeliveryTarget {
  std::string channel;
  std::string to;
};

// The binding named by a trimmed token: none when unknown, else its target
// or the text of why no target can be derived.
using LookupBinding =
    std::function<std::optional<std::expected<DeliveryTarget, std::string>>(std::string_view token)>;

std::string resolve_reply_token_cron_json(std::string_view reply_token, const LookupBinding& lookup);

// The lookup over the process-wide reply-token registry, each binding turned
// into the delivery target of a scheduled job's reply.
LookupBinding registry_bindings();

}  // namespace keshd::daemon::server::reply_token

/*
 * Turns a chat's reply token into the JSON that names where a scheduled job's reply goes. The
 * lookup is passed in as a function, so the JSON part does not depend on the registry behind
 * registry_bindings.
 */
#include "daemon/server/reply_token/resolve.hpp"

#include <nlohmann/json.hpp>

#include "channels/reply_token/registry.hpp"
#include "core/text.hpp"
#include "daemon/server/channels/cron_delivery.hpp"

namespace keshd::daemon::server::reply_token {
namespace {

std::string refused(std::string_view error) {
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["error"] = error;
  // The replace handler swaps invalid UTF-8 for a replacement character where the default would
  // throw, so a damaged error text still gives a reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string resolve_reply_token_cron_json(std::string_view reply_token, const LookupBinding& lookup) {
  const std::string token(text::trim(reply_token));
  if (token.empty()) return refused("missing reply_token");
  // An empty lookup function counts as an unknown token instead of throwing when called.
  auto binding = lookup ? lookup(token) : std::nullopt;
  if (!binding) return refused("unknown reply_token — use the token from this chat's prompt");
  if (!*binding) return refused(binding->error());
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["channel"] = (*binding)->channel;
  reply["to"] = (*binding)->to;
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LookupBinding registry_bindings() {
  // The outer optional says whether the token is known, the inner expected whether its binding has
  // a target.
  return [](std::string_view token) -> std::optional<std::expected<DeliveryTarget, std::string>> {
    const auto binding = keshd::channels::reply_token::binding_for(token);
    if (!binding) return std::nullopt;
    auto delivery = channels::cron_delivery_target(*binding);
    if (!delivery) return std::unexpected(std::move(delivery.error()));
    return DeliveryTarget{.channel = std::move(delivery->channel), .to = std::move(delivery->to)};
  };
}

}  // namespace keshd::daemon::server::reply_token

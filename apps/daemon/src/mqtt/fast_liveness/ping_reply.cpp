/*
 * Turns one received publication into a reply topic and an encoded body, or into nothing as soon
 * as a check fails; publishing is left to the caller. The payload is decoded only after the topic
 * and suppression checks, so other publications cost no decoding here.
 */
#include "mqtt/fast_liveness/ping_reply.hpp"

#include <utility>
#include <variant>

#include "core/text.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"

namespace keshd::mqtt::fast_liveness {

std::optional<PingReply> ping_reply(const quorval::types::mqtt::Topics& topics, std::string_view topic,
                                    std::span<const std::uint8_t> payload, bool suppressed) {
  if (topic != topics.actor_rpc_req()) return std::nullopt;
  if (suppressed) return std::nullopt;
  auto request = quorval::RpcRequest::decode(payload);
  if (!request) return std::nullopt;
  if (!request->method || !std::holds_alternative<quorval::RpcRequest::Ping>(*request->method))
    return std::nullopt;
  const std::string_view requester = text::trim(request->requester_actor_id);
  if (requester.empty()) return std::nullopt;
  // Built before the moves below, because requester is a view and the string it was trimmed from
  // is moved into the response.
  auto reply_topic = quorval::types::mqtt::rpc_res_topic_for(topics.team_id(), requester);
  if (!reply_topic) return std::nullopt;

  quorval::RpcResponse response;
  response.request_id = std::move(request->request_id);
  response.success = true;
  response.requester_client_id = std::move(request->requester_client_id);
  response.requester_actor_id = std::move(request->requester_actor_id);
  return PingReply{std::move(*reply_topic), response.encode_to_bytes()};
}

}  // namespace keshd::mqtt::fast_liveness

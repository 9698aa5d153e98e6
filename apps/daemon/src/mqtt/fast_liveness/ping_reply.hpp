#pragma once

// The MQTT worker answers the cloud's liveness ping itself, so the answer
// does not wait on the daemon server's main loop. A publication is a ping
// to answer when
//   - its topic is exactly this actor's kesh/{team}/{actor}/rpc/req,
//   - pings are not suppressed (the worker suppresses them while the active
//     team has a support owner; they then take the ordinary road),
//   - its payload decodes as an RpcRequest whose method is Ping, and
//   - its requester_actor_id is not blank and, trimmed of white space, can
//     stand as one topic level (a requester id holding '/', '+', '#' or NUL
//     would aim the reply at another topic).
// The reply is an RpcResponse {request_id, success = true,
// requester_client_id, requester_actor_id (untrimmed)} on
// kesh/{team}/{trimmed requester}/rpc/res; the worker publishes it at QoS 1,
// not retained, and acknowledges the ping. Anything else yields nothing and
// the publication goes on as an ordinary RpcRequest.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/types/topics.hpp"

namespace keshd::mqtt::fast_liveness {

struct PingReply {
  std::string topic;
  std::vector<std::uint8_t> payload;
  bool operator==(const PingReply&) const = default;
};

std::optional<PingReply> ping_reply(const quorval::types::mqtt::Topics& topics, std::string_view topic,
                                    std::span<const std::uint8_t> payload, bool suppressed);

}  // namespace keshd::mqtt::fast_liveness

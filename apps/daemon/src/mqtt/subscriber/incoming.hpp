#pragma once

// Received publications recognised by their topic alone. The first rule
// that matches decides ("kesh/" means the topic's first five bytes; segments
// are the pieces between "/", empty ones included, compared exactly):
//   1. 4 bytes or fewer                                  -> dropped
//   2. kesh/..., 8+ bytes, ends "/rpc/req" | "/rpc/res"  -> RpcRequest | RpcResponse
//   3. kesh/{team}/session/{session}/live (5 segments)   -> SessionLive
//   4. kesh/{team}/{actor}/inbox (4 segments)            -> Inbox
//   5. kesh/{team}/{actor}/notify (4 segments)           -> Notify
//   6. kesh/{team}/sync/knowledge (4 segments)           -> SyncHint
//   7. {any}/{team}/{actor}/runtime/{runtime}/commands   -> RuntimeCommand, its
//      payload decoded as a RuntimeCommandEnvelope; undecodable -> dropped
//      (one warning)
//   8. anything else                                     -> dropped
// Only runtime commands are decoded here; every other kind carries the raw
// payload. A dropped publication says why, so the worker can still
// acknowledge it to the broker instead of leaving it to be redelivered.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorval/mqtt/packets.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "quorval/transport/incoming_frame.hpp"

namespace keshd::mqtt::subscriber {

using quorval::transport::IncomingFrame;
using Bytes = std::vector<std::uint8_t>;

namespace incoming {

struct RpcRequest {
  std::string topic;
  Bytes payload;
  bool operator==(const RpcRequest&) const = default;
};
struct RpcResponse {
  std::string topic;
  Bytes payload;
  bool operator==(const RpcResponse&) const = default;
};
struct SessionLive {
  std::string session_id;
  Bytes payload;
  bool operator==(const SessionLive&) const = default;
};
struct Inbox {
  std::string actor_id;
  Bytes payload;
  bool operator==(const Inbox&) const = default;
};
struct Notify {
  std::string actor_id;
  Bytes payload;
  bool operator==(const Notify&) const = default;
};
struct SyncHint {
  std::string team_id;
  std::string kind;  // "knowledge"
  Bytes payload;
  bool operator==(const SyncHint&) const = default;
};
struct RuntimeCommand {
  std::string actor_id;
  std::string runtime_id;
  kesh::RuntimeCommandEnvelope envelope;
  bool operator==(const RuntimeCommand&) const = default;
};

}  // namespace incoming

using IncomingMessage =
    std::variant<incoming::RpcRequest, incoming::RpcResponse, incoming::SessionLive, incoming::Inbox,
                 incoming::Notify, incoming::SyncHint, incoming::RuntimeCommand>;

// Why a publication classifies as nothing.
struct Dropped {
  enum class Reason {
    UnknownTopic,        // no known topic shape
    UndecodablePayload,  // a runtime command whose payload does not decode
  };
  Reason reason = Reason::UnknownTopic;
  std::string detail;  // the decoder's error text for UndecodablePayload
  bool operator==(const Dropped&) const = default;
};

using Classified = std::expected<IncomingMessage, Dropped>;

Classified parse_frame(const IncomingFrame& frame);

// parse_frame of a publication as the MQTT client delivers it.
Classified parse_incoming(const quorval::mqtt::Publish& publication);

// The frame's own message id, under which the durable inbox de-duplicates
// it; the id is taken as it is (no hashing), and none when the frame has no
// id or its payload does not decode:
//   ends "/rpc/req"                       RpcRequest.request_id
//   holds "/session/", ends "/live"       LiveEventEnvelope.event_id, else the
//                                         message_id of the SessionMessageEnvelope
//                                         in its body
//   ends "/notify"                        SessionMessageEnvelope message_id
//   holds "/runtime/", ends "/commands"   RuntimeCommandEnvelope.command_id
//   anything else                         none
std::optional<std::string> stable_message_id(const IncomingFrame& frame);

}  // namespace keshd::mqtt::subscriber

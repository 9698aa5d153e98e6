/*
 * Tests whether an inbound payload parses as its kind requires, by visiting the message variant
 * with one overload per kind. The parsed value is thrown away and only the error text, if any,
 * comes back, so whoever handles the message decodes it again.
 */
#include "daemon/server/control_socket/inbound_check.hpp"

#include <string_view>
#include <variant>

#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace incoming = mqtt::subscriber::incoming;

// Message supplies the decoder and name only the label in the error, so the two must be kept in
// step by the caller.
template <class Message>
std::optional<std::string> decodes_as(const mqtt::subscriber::Bytes& payload, std::string_view name) {
  auto decoded = Message::decode(payload);
  if (decoded) return std::nullopt;
  return "invalid " + std::string(name) + ": " + decoded.error().to_string();
}

// std::visit compiles only if every alternative is accepted here, so a new message kind needs its
// own decision.
struct Check {
  std::optional<std::string> operator()(const incoming::RpcRequest& m) const {
    return decodes_as<quorval::RpcRequest>(m.payload, "RpcRequest");
  }
  std::optional<std::string> operator()(const incoming::RpcResponse& m) const {
    return decodes_as<quorval::RpcResponse>(m.payload, "RpcResponse");
  }
  std::optional<std::string> operator()(const incoming::Notify& m) const {
    return decodes_as<quorval::Notify>(m.payload, "Notify");
  }
  std::optional<std::string> operator()(const incoming::SessionLive& m) const {
    return decodes_as<quorval::LiveEventEnvelope>(m.payload, "LiveEventEnvelope");
  }
  std::optional<std::string> operator()(const incoming::Inbox& m) const {
    // A view over the payload's own bytes, without a copy; it is used only while the message is
    // alive.
    const std::string_view text(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
    auto parsed = quorval::records::parse_json(text);
    if (parsed) return std::nullopt;
    return "invalid agent inbox JSON: " + parsed.error().to_string();
  }
  // No error here means nothing was looked at, not that the payload is well formed.
  std::optional<std::string> operator()(const incoming::RuntimeCommand&) const { return std::nullopt; }
  std::optional<std::string> operator()(const incoming::SyncHint&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::string> validate_inbound_message(const mqtt::subscriber::IncomingMessage& message) {
  return std::visit(Check{}, message);
}

}  // namespace keshd::daemon::server::control_socket

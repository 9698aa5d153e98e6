#pragma once

// The payload check of an inbound MQTT message before the loop handles it:
// none when the payload decodes as the message its kind carries (or the
// kind carries nothing to check), else the reason to refuse it:
//   RPC request        RpcRequest          "invalid RpcRequest: {}"
//   RPC response       RpcResponse         "invalid RpcResponse: {}"
//   notify             Notify              "invalid Notify: {}"
//   session live       LiveEventEnvelope   "invalid LiveEventEnvelope: {}"
//   agent inbox row    one JSON value      "invalid agent inbox JSON: {}"
//   runtime command, sync hint             none
// with the decoder's or parser's message as the argument.

#include <optional>
#include <string>

#include "mqtt/subscriber/incoming.hpp"

namespace keshd::daemon::server::control_socket {

std::optional<std::string> validate_inbound_message(const mqtt::subscriber::IncomingMessage& message);

}  // namespace keshd::daemon::server::control_socket

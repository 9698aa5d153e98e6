/*
 * Turns return codes and client errors into text: some connection error kinds give a fixed message
 * and ignore detail, others put a prefix before it, and a refusal goes through name().
 */
#include <fmt/format.h>

#include "quorval/mqtt/client.hpp"

namespace quorval::mqtt {

std::string_view name(ConnectReturnCode code) {
  switch (code) {
    case ConnectReturnCode::Success:
      return "Success";
    case ConnectReturnCode::RefusedProtocolVersion:
      return "RefusedProtocolVersion";
    case ConnectReturnCode::BadClientId:
      return "BadClientId";
    case ConnectReturnCode::ServiceUnavailable:
      return "ServiceUnavailable";
    case ConnectReturnCode::BadUserNamePassword:
      return "BadUserNamePassword";
    case ConnectReturnCode::NotAuthorized:
      return "NotAuthorized";
  }
  // Reached only by a value outside the cases above, such as one cast from a raw number; with no
  // default label, compilers can warn when a new enumerator lacks a case.
  return "Unknown";
}

std::string ClientError::display() const {
  // Every kind other than Full gets the second text, so a new kind needs its own branch here.
  return kind == Kind::Full ? "MQTT request queue is full" : "MQTT event loop is gone";
}

std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::NetworkTimeout:
      return "Network timeout";
    case Kind::Io:
      return fmt::format("I/O: {}", detail);
    case Kind::Tls:
      return fmt::format("TLS: {}", detail);
    case Kind::ConnectionRefused:
      // Uses code, not detail: NotAuthorized gives "Connection refused, return code:
      // `NotAuthorized`".
      return fmt::format("Connection refused, return code: `{}`", name(code));
    case Kind::NotConnAck:
      return fmt::format("Expected ConnAck packet, received: {}", detail);
    case Kind::MqttState:
      return fmt::format("Mqtt state: {}", detail);
    case Kind::FlushTimeout:
      return "Flush timeout";
    case Kind::RequestsDone:
      return "Requests done";
    case Kind::InvalidUrl:
      return fmt::format("Invalid Url: {}", detail);
    case Kind::Websocket:
      return fmt::format("Websocket: {}", detail);
    case Kind::WebsocketConnect:
      return fmt::format("Websocket Connect: {}", detail);
    case Kind::WebsocketResponse:
      return "Websocket response validation error: ";
  }
  return detail;
}

}  // namespace quorval::mqtt

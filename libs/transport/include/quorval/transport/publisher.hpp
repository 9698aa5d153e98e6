#pragma once

// The one way daemon components publish and subscribe, without knowing the
// MQTT client behind it. The MQTT link implements it; a handle is shared by
// every publishing component and may be called from any task.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorval::transport::publisher {

class PublisherError {
 public:
  enum class Kind {
    Mqtt,         // the MQTT client refused the request
    Unavailable,  // the link could not take the request (shutting down, offline, dropped)
  };

  static PublisherError mqtt(std::string client_error);
  static PublisherError unavailable(std::string reason);

  Kind kind() const { return kind_; }
  // The client's error text (Mqtt) or the reason (Unavailable).
  const std::string& detail() const { return detail_; }
  // "mqtt client error: ..." or "transport unavailable: ..."
  std::string message() const;
  // The variant name with its payload: Mqtt("...") or Unavailable("...").
  std::string debug_string() const;
  // The underlying error: the client's error for Mqtt, none for Unavailable.
  std::optional<std::string> source() const;

 private:
  PublisherError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

using PublisherResult = std::expected<void, PublisherError>;

// MQTT quality of service.
enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

class MessagePublisher {
 public:
  virtual ~MessagePublisher() = default;

  // `retain` is the MQTT retain flag. `durable` asks for the durable outbox
  // (delivered across reconnects; success once stored); otherwise a
  // best-effort QoS 0 publish that fails with Unavailable while offline.
  virtual boost::asio::awaitable<PublisherResult> publish(std::string topic,
                                                          std::vector<std::uint8_t> payload, bool retain,
                                                          bool durable) = 0;

  // Remembered and renewed after every reconnect. While connected it completes
  // with the broker's answer (Unavailable when refused); while disconnected it
  // succeeds at once.
  virtual boost::asio::awaitable<PublisherResult> subscribe(std::string topic, QoS qos) = 0;

  // As subscribe, but a broker's refusal is logged and retried at the next
  // reconnect instead of failing the call.
  virtual boost::asio::awaitable<PublisherResult> subscribe_optional(std::string topic, QoS qos) = 0;

  // Forgotten; completes once the request is handed to the client (at once
  // while disconnected).
  virtual boost::asio::awaitable<PublisherResult> unsubscribe(std::string topic) = 0;
};

}  // namespace quorval::transport::publisher

#pragma once

// One publish, subscribe or unsubscribe request on its way from a publisher
// handle to the MQTT worker of the current generation.
//
// Every command carries its own copy of the topic and a one-shot reply that
// carries exactly one answer: success or a PublisherError. Whoever takes a
// command from the channel answers it; a command dropped unanswered closes
// its reply, which the caller reads as "MQTT worker dropped the command".
// Payloads are raw bytes held in std::string, as the MQTT client and the
// durable outbox hold them.

#include <expected>
#include <string>
#include <variant>

#include "core/sync/oneshot.hpp"
#include "quorval/mqtt/packets.hpp"
#include "quorval/transport/publisher.hpp"

namespace keshd::mqtt::publisher {

using PublisherError = quorval::transport::publisher::PublisherError;
using CommandResult = std::expected<void, PublisherError>;
using ReplySender = keshd::core::sync::OneshotSender<CommandResult>;
using ReplyReceiver = keshd::core::sync::OneshotReceiver<CommandResult>;

struct Publish {
  std::string topic;
  std::string payload;
  ReplySender reply;
  bool retain = false;
  // QoS 1 and 2 go through the durable outbox; QoS 0 only while connected.
  quorval::mqtt::QoS qos = quorval::mqtt::QoS::AtMostOnce;
};

struct Subscribe {
  std::string topic;  // may hold wildcards
  ReplySender reply;
  // A broker refusal is tolerated.
  bool optional = false;
  quorval::mqtt::QoS qos = quorval::mqtt::QoS::AtMostOnce;
};

struct Unsubscribe {
  std::string topic;
  ReplySender reply;
};

using MqttCommand = std::variant<Publish, Subscribe, Unsubscribe>;

}  // namespace keshd::mqtt::publisher

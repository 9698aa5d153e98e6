#pragma once

// The daemon's MessagePublisher over the broker link. Each operation becomes
// one MqttCommand in a channel of 2,048 commands read by the MQTT supervisor,
// and the caller waits for the one answer the command's reply carries:
//   - sending waits while 2,048 commands are queued; when the receiving side
//     is gone the result is Unavailable "MQTT supervisor is shutting down";
//   - the answer is awaited without a time limit; a command dropped without
//     an answer gives Unavailable "MQTT worker dropped the command";
//   - any other answer is passed on unchanged; nothing is retried.
// Copies share one sending side and may be used from any task. A durable
// publish travels as QoS 1 (through the worker's durable outbox), a
// transient one as QoS 0.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sync/channel.hpp"
#include "mqtt/publisher/command.hpp"

namespace keshd::mqtt::publisher {

using quorval::transport::publisher::PublisherResult;

inline constexpr std::size_t kCommandCapacity = 2048;
inline constexpr std::string_view kSupervisorShuttingDown = "MQTT supervisor is shutting down";
inline constexpr std::string_view kWorkerDroppedCommand = "MQTT worker dropped the command";

using CommandSender = keshd::core::sync::Sender<MqttCommand>;
using CommandReceiver = keshd::core::sync::Receiver<MqttCommand>;

class MqttPublisher final : public quorval::transport::publisher::MessagePublisher {
 public:
  // The handle and the receiving side for the supervisor.
  static std::pair<MqttPublisher, CommandReceiver> channel();

  boost::asio::awaitable<PublisherResult> publish(std::string topic, std::vector<std::uint8_t> payload,
                                                  bool retain, bool durable) override;
  boost::asio::awaitable<PublisherResult> subscribe(std::string topic,
                                                    quorval::transport::publisher::QoS qos) override;
  boost::asio::awaitable<PublisherResult> subscribe_optional(std::string topic,
                                                             quorval::transport::publisher::QoS qos) override;
  boost::asio::awaitable<PublisherResult> unsubscribe(std::string topic) override;

  // A publish at an explicit QoS.
  boost::asio::awaitable<PublisherResult> publish_qos(std::string topic, std::string payload, bool retain,
                                                      quorval::mqtt::QoS qos) const;
  boost::asio::awaitable<PublisherResult> subscribe_inner(std::string topic, quorval::mqtt::QoS qos,
                                                          bool optional) const;

  // Queues `command` and waits for the answer on `reply`.
  boost::asio::awaitable<PublisherResult> send(MqttCommand command, ReplyReceiver reply) const;

 private:
  explicit MqttPublisher(std::shared_ptr<const CommandSender> sender) : sender_(std::move(sender)) {}

  std::shared_ptr<const CommandSender> sender_;
};

}  // namespace keshd::mqtt::publisher

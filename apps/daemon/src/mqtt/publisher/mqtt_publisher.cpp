/*
 * Turns each publisher call into a command paired with a one-shot reply, queues it on the shared
 * channel and suspends the caller until the reply is answered or closed. The public operations
 * differ only in the command they build; all of them end in send, which alone touches the channel
 * and maps its two failures to Unavailable.
 */
#include "mqtt/publisher/mqtt_publisher.hpp"

#include <expected>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::publisher {
namespace {

// Casts by number, so both QoS enums must keep the same values for the same levels; a change to
// either one breaks this silently.
quorval::mqtt::QoS client_qos(quorval::transport::publisher::QoS qos) {
  return static_cast<quorval::mqtt::QoS>(static_cast<std::uint8_t>(qos));
}

}  // namespace

// The sending side is moved into a shared pointer, so copying the handle copies the pointer and
// not the sender. The receiver is returned once and has a single owner.
std::pair<MqttPublisher, CommandReceiver> MqttPublisher::channel() {
  auto [sender, receiver] = keshd::core::sync::channel<MqttCommand>(kCommandCapacity);
  auto shared = std::make_shared<const CommandSender>(std::move(sender));
  return {MqttPublisher(std::move(shared)), std::move(receiver)};
}

boost::asio::awaitable<PublisherResult> MqttPublisher::publish(std::string topic,
                                                               std::vector<std::uint8_t> payload, bool retain,
                                                               bool durable) {
  // The range constructor keeps zero bytes, so a binary payload is not cut short.
  std::string bytes(payload.begin(), payload.end());
  const auto qos = durable ? quorval::mqtt::QoS::AtLeastOnce : quorval::mqtt::QoS::AtMostOnce;
  co_return co_await publish_qos(std::move(topic), std::move(bytes), retain, qos);
}

boost::asio::awaitable<PublisherResult> MqttPublisher::subscribe(std::string topic,
                                                                 quorval::transport::publisher::QoS qos) {
  co_return co_await subscribe_inner(std::move(topic), client_qos(qos), false);
}

boost::asio::awaitable<PublisherResult> MqttPublisher::subscribe_optional(
    std::string topic, quorval::transport::publisher::QoS qos) {
  co_return co_await subscribe_inner(std::move(topic), client_qos(qos), true);
}

boost::asio::awaitable<PublisherResult> MqttPublisher::unsubscribe(std::string topic) {
  // The first half travels inside the command to whoever answers it; the second stays here to be
  // awaited. Both must come from the same pair, or the caller would wait on an answer meant for
  // another command.
  auto reply = keshd::core::sync::oneshot<CommandResult>();
  MqttCommand command = Unsubscribe{std::move(topic), std::move(reply.first)};
  co_return co_await send(std::move(command), std::move(reply.second));
}

boost::asio::awaitable<PublisherResult> MqttPublisher::publish_qos(std::string topic, std::string payload,
                                                                   bool retain,
                                                                   quorval::mqtt::QoS qos) const {
  auto reply = keshd::core::sync::oneshot<CommandResult>();
  MqttCommand command = Publish{std::move(topic), std::move(payload), std::move(reply.first), retain, qos};
  co_return co_await send(std::move(command), std::move(reply.second));
}

boost::asio::awaitable<PublisherResult> MqttPublisher::subscribe_inner(std::string topic,
                                                                       quorval::mqtt::QoS qos,
                                                                       bool optional) const {
  auto reply = keshd::core::sync::oneshot<CommandResult>();
  MqttCommand command = Subscribe{std::move(topic), std::move(reply.first), optional, qos};
  co_return co_await send(std::move(command), std::move(reply.second));
}

// Waits twice: first for room in the channel, then for the answer. Both arguments are taken by
// value, so the coroutine frame owns them across the suspensions.
boost::asio::awaitable<PublisherResult> MqttPublisher::send(MqttCommand command, ReplyReceiver reply) const {
  // The sending side outlives this wait even if the handle that started it
  // goes away meanwhile.
  std::shared_ptr<const CommandSender> sender = sender_;
  auto queued = co_await sender->send(std::move(command));
  // The command was not queued, so nobody will answer it and the reply is not awaited.
  if (!queued) co_return std::unexpected(PublisherError::unavailable(std::string(kSupervisorShuttingDown)));
  // Being queued is not yet success; only the answer tells how the command ended.
  auto answer = co_await reply.receive();
  if (!answer) co_return std::unexpected(PublisherError::unavailable(std::string(kWorkerDroppedCommand)));
  co_return std::move(*answer);
}

}  // namespace keshd::mqtt::publisher

#pragma GCC diagnostic pop

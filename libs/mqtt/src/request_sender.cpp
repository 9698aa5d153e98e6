/*
 * Turns client calls into typed requests and offers them to the shared queue without waiting. A
 * queued request is not yet checked or sent: MqttState::handle_request later looks at its content,
 * picks the packet id and writes it. Errors returned here come from the queue alone.
 */
#include <utility>

#include "quorval/mqtt/client.hpp"
#include "request_queue.hpp"

namespace quorval::mqtt {

namespace {

// A sender without a queue answers Closed, the same as one whose queue was closed, so callers
// handle a single case.
std::expected<void, ClientError> offer(const std::shared_ptr<detail::RequestQueue>& queue, Request request) {
  if (!queue) return std::unexpected(ClientError{.kind = ClientError::Kind::Closed});
  return queue->try_push(std::move(request));
}

}  // namespace

std::expected<void, ClientError> RequestSender::try_publish(std::string topic, QoS qos, bool retain,
                                                            std::string payload,
                                                            std::optional<std::uint64_t> tag) const {
  return offer(queue_, PublishRequest{.topic = std::move(topic),
                                      .qos = qos,
                                      .retain = retain,
                                      .payload = std::move(payload),
                                      .tag = tag});
}

// An empty list still gets into the queue; handle_request is what turns it down.
std::expected<void, ClientError> RequestSender::try_subscribe(
    std::vector<std::pair<std::string, QoS>> filters) const {
  return offer(queue_, SubscribeRequest{.filters = std::move(filters)});
}

std::expected<void, ClientError> RequestSender::try_subscribe(std::string topic, QoS qos) const {
  std::vector<std::pair<std::string, QoS>> filters;
  filters.emplace_back(std::move(topic), qos);
  return try_subscribe(std::move(filters));
}

std::expected<void, ClientError> RequestSender::try_unsubscribe(std::string topic) const {
  return offer(queue_, UnsubscribeRequest{.topic = std::move(topic)});
}

// Without a queue, a QoS 0 publication also goes on to offer() and gets Closed.
std::expected<void, ClientError> RequestSender::try_ack(const Publish& publish) const {
  // A QoS 0 publication has nothing to acknowledge; it takes no room.
  if (queue_ && publish.qos == QoS::AtMostOnce) return {};
  return offer(queue_, AckRequest{.publish = publish});
}

std::expected<void, ClientError> RequestSender::try_disconnect() const {
  return offer(queue_, DisconnectRequest{});
}

}  // namespace quorval::mqtt

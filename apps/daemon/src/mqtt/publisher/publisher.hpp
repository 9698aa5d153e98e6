#pragma once

// Ready-made publications of the actor's own topics over any
// MessagePublisher, all durable (QoS 1):
//   publish_message          the caller's topic, payload and retain flag
//   publish_notify           a Notify {event_type, refresh_hint, sent_at =
//                            now in Unix seconds} on kesh/{team}/{actor}/notify,
//                            not retained
//   publish_actor_presence   the given ActorPresence on
//                            kesh/{team}/{actor}/state, retained (it replaces
//                            the offline last will)
// Each yields what the publisher's publish yields.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorval/transport/publisher.hpp"
#include "quorval/types/topics.hpp"

namespace kesh {
struct ActorPresence;
}  // namespace kesh

namespace keshd::mqtt::publisher {

class Publisher {
 public:
  Publisher(std::shared_ptr<quorval::transport::publisher::MessagePublisher> publisher,
            quorval::types::mqtt::Topics topics)
      : publisher_(std::move(publisher)), topics_(std::move(topics)) {}

  const quorval::types::mqtt::Topics& topics() const { return topics_; }

  boost::asio::awaitable<quorval::transport::publisher::PublisherResult> publish_message(
      std::string topic, std::vector<std::uint8_t> payload, bool retain) const;
  boost::asio::awaitable<quorval::transport::publisher::PublisherResult> publish_notify(
      std::string event_type, std::string refresh_hint) const;
  boost::asio::awaitable<quorval::transport::publisher::PublisherResult> publish_actor_presence(
      kesh::ActorPresence presence) const;

 private:
  std::shared_ptr<quorval::transport::publisher::MessagePublisher> publisher_;
  quorval::types::mqtt::Topics topics_;
};

}  // namespace keshd::mqtt::publisher

#include "mqtt/publisher/publisher.hpp"

#include <chrono>
#include <utility>

#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::publisher {

using quorval::transport::publisher::PublisherResult;

boost::asio::awaitable<PublisherResult> Publisher::publish_message(std::string topic,
                                                                   std::vector<std::uint8_t> payload,
                                                                   bool retain) const {
  // Held here so the publisher outlives the wait even if this record goes.
  std::shared_ptr<quorval::transport::publisher::MessagePublisher> publisher = publisher_;
  co_return co_await publisher->publish(std::move(topic), std::move(payload), retain, true);
}

boost::asio::awaitable<PublisherResult> Publisher::publish_notify(std::string event_type,
                                                                  std::string refresh_hint) const {
  quorval::Notify notify;
  notify.event_type = std::move(event_type);
  notify.refresh_hint = std::move(refresh_hint);
  notify.sent_at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string topic = topics_.actor_notify();
  std::vector<std::uint8_t> payload = notify.encode_to_bytes();
  co_return co_await publish_message(std::move(topic), std::move(payload), false);
}

boost::asio::awaitable<PublisherResult> Publisher::publish_actor_presence(
    kesh::ActorPresence presence) const {
  std::string topic = topics_.actor_state();
  std::vector<std::uint8_t> payload = presence.encode_to_bytes();
  co_return co_await publish_message(std::move(topic), std::move(payload), true);
}

}  // namespace keshd::mqtt::publisher

#pragma GCC diagnostic pop

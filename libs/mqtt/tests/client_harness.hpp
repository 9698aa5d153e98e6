#pragma once

// Drives MQTT clients from a test: each poll runs on a private io_context on
// the test's own thread until it yields. A poll that has not yielded after a
// generous guard is cancelled and fails the test, so a broken client cannot
// hang the suite; no test relies on how fast anything happens.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "quorval/mqtt/client.hpp"
#include "quorval/testing/mosquitto_broker.hpp"

namespace quorval::mqtt::test {

using PollResult = std::expected<Event, ConnectionError>;
using namespace std::chrono_literals;

class Harness {
 public:
  boost::asio::io_context io;

  Client client(MqttOptions options, std::size_t capacity = 64) {
    return make_client(io.get_executor(), std::move(options), capacity);
  }

  // One poll; nothing (after a test failure) when the guard ran out.
  std::optional<PollResult> poll(EventLoop& loop, std::chrono::seconds guard = 30s);

  // Polls until an event satisfies `wanted` and returns it; an error, or
  // `limit` events without a match, ends the wait with what came last.
  std::optional<PollResult> poll_until(EventLoop& loop, const std::function<bool(const Event&)>& wanted,
                                       int limit = 200);

  // Starts a poll and cancels it once it waits; the poll's own result.
  std::optional<PollResult> cancel_poll(EventLoop& loop);

  // Runs ready work without polling anything (lets reader tasks finish).
  void settle();
};

MqttOptions tcp_options(const testing::MosquittoBroker& broker, std::string client_id);

// Event predicates and accessors.
bool is_connack(const Event& event);
const Publish* incoming_publish(const Event& event);
const SubAck* incoming_suback(const Event& event);
template <typename Packet>
const Packet* incoming(const Event& event) {
  const auto* in = std::get_if<Incoming>(&event);
  return in == nullptr ? nullptr : std::get_if<Packet>(&in->packet);
}
std::optional<Outgoing> outgoing(const Event& event);
std::function<bool(const Event&)> outgoing_is(OutgoingKind kind);
std::string describe(const PollResult& result);
std::string describe(const std::optional<PollResult>& result);

// Connects (the first poll must yield the CONNACK); false after a failure.
bool connect(Harness& harness, EventLoop& loop);
// Subscribes and waits for the SUBACK; false after a failure.
bool subscribe(Harness& harness, Client& client, const std::string& topic, QoS qos);

}  // namespace quorval::mqtt::test

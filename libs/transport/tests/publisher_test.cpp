#include "quorval/transport/publisher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "quorval/transport/incoming_frame.hpp"

namespace quorval::transport::publisher {
namespace {

namespace asio = boost::asio;

TEST(PublisherError, DisplayDebugAndSource) {
  const auto unavailable = PublisherError::unavailable("x");
  EXPECT_EQ(unavailable.kind(), PublisherError::Kind::Unavailable);
  EXPECT_EQ(unavailable.message(), "transport unavailable: x");
  EXPECT_EQ(unavailable.debug_string(), "Unavailable(\"x\")");
  EXPECT_EQ(unavailable.source(), std::nullopt);

  const auto mqtt = PublisherError::mqtt("request queue closed");
  EXPECT_EQ(mqtt.message(), "mqtt client error: request queue closed");
  EXPECT_EQ(mqtt.debug_string(), "Mqtt(\"request queue closed\")");
  EXPECT_EQ(mqtt.source(), "request queue closed");
}

// A publisher that records what it was asked, as the MQTT link's callers see it.
class RecordingPublisher : public MessagePublisher {
 public:
  bool online = false;
  std::vector<IncomingFrame> published;
  std::map<std::string, QoS> subscriptions;

  asio::awaitable<PublisherResult> publish(std::string topic, std::vector<std::uint8_t> payload, bool retain,
                                           bool durable) override {
    if (!durable && !online) co_return std::unexpected(PublisherError::unavailable("offline"));
    published.push_back({std::move(topic), std::move(payload), retain});
    co_return PublisherResult{};
  }
  asio::awaitable<PublisherResult> subscribe(std::string topic, QoS qos) override {
    subscriptions[topic] = qos;
    co_return PublisherResult{};
  }
  asio::awaitable<PublisherResult> subscribe_optional(std::string topic, QoS qos) override {
    return subscribe(std::move(topic), qos);
  }
  asio::awaitable<PublisherResult> unsubscribe(std::string topic) override {
    subscriptions.erase(topic);
    co_return PublisherResult{};
  }
};

TEST(MessagePublisher, CallersAwaitResultsThroughTheInterface) {
  asio::io_context io;
  auto recording = std::make_shared<RecordingPublisher>();
  std::shared_ptr<MessagePublisher> handle = recording;

  auto run = [&](asio::awaitable<PublisherResult> op) {
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  };

  std::string topic = "kesh/t1/a1/state";
  EXPECT_TRUE(run(handle->publish(topic, {1, 2, 3}, true, true)).has_value());
  topic = "changed after the call";  // the topic was taken when the call was made
  auto transient = run(handle->publish("kesh/t1/a1/notify", {}, false, false));
  ASSERT_FALSE(transient.has_value());
  EXPECT_EQ(transient.error().message(), "transport unavailable: offline");

  EXPECT_TRUE(run(handle->subscribe("kesh/t1/session/s1/live", QoS::AtLeastOnce)).has_value());
  EXPECT_TRUE(run(handle->unsubscribe("kesh/t1/session/s1/live")).has_value());

  ASSERT_EQ(recording->published.size(), 1u);
  EXPECT_EQ(recording->published[0], (IncomingFrame{"kesh/t1/a1/state", {1, 2, 3}, true}));
  EXPECT_TRUE(recording->subscriptions.empty());
}

}  // namespace
}  // namespace quorval::transport::publisher

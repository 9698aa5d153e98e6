#include "mqtt/publisher/command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <variant>

#include "fakes/spawned.hpp"

namespace keshd::mqtt::publisher {
namespace {

namespace asio = boost::asio;
using keshd::core::sync::OneshotError;
using keshd::testing::spawn;

// Whoever takes a command answers through the reply it carries; the caller
// holding the other end sees that answer, or Closed when the command is
// dropped unanswered.
TEST(MqttCommand, ReplyTravelsWithTheCommand) {
  asio::io_context io;
  auto [answer_to, answer_from] = keshd::core::sync::oneshot<CommandResult>();
  auto [dropped_to, dropped_from] = keshd::core::sync::oneshot<CommandResult>();
  {
    MqttCommand answered =
        Publish{"kesh/t/a/state", "\x01\x02", std::move(answer_to), true, quorval::mqtt::QoS::AtLeastOnce};
    MqttCommand dropped = Unsubscribe{"kesh/t/a/notify", std::move(dropped_to)};
    ASSERT_TRUE(std::holds_alternative<Publish>(answered));
    EXPECT_TRUE(std::get<Publish>(answered).reply.send(std::unexpected(PublisherError::unavailable("x"))));
  }
  auto answered = spawn(io.get_executor(), answer_from.receive());
  auto dropped = spawn(io.get_executor(), dropped_from.receive());
  io.run();
  ASSERT_TRUE(answered->value().has_value());
  ASSERT_FALSE(answered->value()->has_value());
  EXPECT_EQ(answered->value()->error().message(), "transport unavailable: x");
  ASSERT_FALSE(dropped->value().has_value());
  EXPECT_EQ(dropped->value().error(), OneshotError::Closed);
}

}  // namespace
}  // namespace keshd::mqtt::publisher

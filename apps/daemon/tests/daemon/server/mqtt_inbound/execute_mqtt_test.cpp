/*
 * Checks the verdict that execute_mqtt gives for one inbound MQTT item, and what it logs about
 * slow ones. An item is classified, then validated, then routed; failing either of the first two
 * steps makes it a dead letter, and otherwise the router's outcome becomes the verdict. Recorder
 * holds both the scripted answers and the record of calls, so a test sets its fields before run()
 * and reads them afterwards. The clock moves only while the router runs, which makes the logged
 * durations exact.
 */
#include "daemon/server/mqtt_inbound/execute_mqtt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::daemon::server::mqtt_inbound {
namespace {

namespace asio = boost::asio;
namespace disposition = mqtt::supervisor::disposition;
using mqtt::supervisor::InboundDisposition;
using mqtt::supervisor::MqttInbound;
using namespace std::chrono_literals;

// Routes and a link that record what they are given; the router takes
// `route_time` on the fake monotonic clock.
struct Recorder {
  std::vector<InboundDisposition> verdicts;
  std::vector<IncomingMessage> validated;
  std::vector<IncomingMessage> routed;
  // Left unset, validation passes; a text refuses the message and becomes the dead letter's
  // reason.
  std::optional<std::string> refusal;
  InboundOutcome outcome = disposition::Ack{};
  std::chrono::steady_clock::duration route_time{};
  std::chrono::steady_clock::time_point clock{};

  // The callbacks write into this Recorder, so it must outlive the run that uses them.
  InboundRoutes routes() {
    return InboundRoutes{
        .validate_inbound_message =
            [this](const IncomingMessage& message) {
              validated.push_back(message);
              return refusal;
            },
        .handle_incoming = [this](IncomingMessage message) -> asio::awaitable<InboundOutcome> {
          routed.push_back(std::move(message));
          // The clock advances inside the routing, so execute_mqtt sees exactly route_time pass
          // between a reading before it and one after it.
          clock += route_time;
          co_return outcome;
        },
    };
  }

  MqttLink link() {
    MqttLink link;
    link.dispose_inbound = [this](std::uint64_t id, MqttInboundDisposition verdict) -> asio::awaitable<void> {
      verdicts.push_back({id, std::move(verdict)});
      co_return;
    };
    return link;
  }

  // The routes and the link are held in named locals so that they stay alive until the coroutine
  // has finished.
  void run(MqttInbound inbound) {
    const InboundRoutes routes_now = routes();
    const MqttLink link_now = link();
    testing::run_awaitable(execute_mqtt(std::move(inbound), routes_now, link_now, [this] { return clock; }));
  }
};

MqttInbound item(std::uint64_t id, std::string topic, std::string payload = "body") {
  return MqttInbound{.id = id, .topic = std::move(topic), .payload = std::move(payload), .retained = false};
}

TEST(ExecuteMqtt, AFrameTheLinkCannotClassifyIsDeadLetteredWithoutBeingRouted) {
  for (const char* topic : {"other/team/actor/unknown", "kesh", "x/team/actor/runtime/r1/commands"}) {
    Recorder recorder;
    // The runtime-command topic carries bytes that are no command envelope.
    recorder.run(item(7, topic, "\xff\xff\xff"));
    ASSERT_EQ(recorder.verdicts.size(), 1u) << topic;
    EXPECT_EQ(recorder.verdicts[0],
              (InboundDisposition{7, disposition::DeadLetter{"unsupported or malformed MQTT inbound frame"}}))
        << topic;
    // Classification comes before validation, so a frame that fails it must reach neither
    // callback.
    EXPECT_TRUE(recorder.validated.empty()) << topic;
    EXPECT_TRUE(recorder.routed.empty()) << topic;
  }
}

TEST(ExecuteMqtt, ARefusedMessageIsDeadLetteredWithTheRefusalText) {
  Recorder recorder;
  recorder.refusal = "inbox message from an unknown sender";
  recorder.run(item(9, "kesh/team1/actor1/inbox"));
  ASSERT_EQ(recorder.verdicts.size(), 1u);
  EXPECT_EQ(recorder.verdicts[0],
            (InboundDisposition{9, disposition::DeadLetter{"inbox message from an unknown sender"}}));
  // The message was validated once and went no further: a refusal ends the item before the router
  // sees it.
  ASSERT_EQ(recorder.validated.size(), 1u);
  EXPECT_TRUE(recorder.routed.empty());
}

TEST(ExecuteMqtt, TheRoutersOutcomeIsTheVerdictUnchanged) {
  // The reason text of the dead letter is compared too, so the verdict must carry the whole
  // outcome and not just its kind.
  const std::vector<InboundOutcome> outcomes = {disposition::Ack{}, disposition::RetryLater{},
                                                disposition::DeadLetter{"session gone"}};
  for (const InboundOutcome& outcome : outcomes) {
    Recorder recorder;
    recorder.outcome = outcome;
    recorder.run(item(42, "kesh/team1/actor1/inbox", "row"));
    ASSERT_EQ(recorder.verdicts.size(), 1u);
    EXPECT_EQ(recorder.verdicts[0], (InboundDisposition{42, outcome}));
    ASSERT_EQ(recorder.routed.size(), 1u);
    // The topic's third segment arrives as the inbox's actor id, and the payload bytes come
    // through as they were sent.
    const auto* inbox = std::get_if<mqtt::subscriber::incoming::Inbox>(&recorder.routed[0]);
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->actor_id, "actor1");
    EXPECT_EQ(std::string(inbox->payload.begin(), inbox->payload.end()), "row");
  }
}

TEST(ExecuteMqtt, OnlySlowItemsAreLoggedWithTheirMark) {
  struct Case {
    std::chrono::milliseconds took;
    std::string expected;  // empty: nothing logged
  };
  // Both limits are inclusive: 4999 ms logs nothing, 5000 ms a warning and 10000 ms an error. Past
  // the second limit the error replaces the warning, so 12001 ms still gives one line.
  const std::vector<Case> cases = {
      {4'999ms, ""},
      {5'000ms, "warning MQTT business command exceeded 5s command_id=3 source=mqtt duration_ms=5000"},
      {7'250ms, "warning MQTT business command exceeded 5s command_id=3 source=mqtt duration_ms=7250"},
      {10'000ms, "error MQTT business command exceeded 10s command_id=3 source=mqtt duration_ms=10000"},
      {12'001ms, "error MQTT business command exceeded 10s command_id=3 source=mqtt duration_ms=12001"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Recorder recorder;
    recorder.route_time = c.took;
    // RetryLater differs from Recorder's default Ack, so the verdict check below would notice a
    // slow item being acknowledged instead.
    recorder.outcome = disposition::RetryLater{};
    recorder.run(item(3, "kesh/team1/actor1/notify"));
    const std::vector<std::string> lines = log.lines();
    if (c.expected.empty()) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      // Comparing the whole list also rules out a second line for the same item.
      EXPECT_EQ(lines, std::vector<std::string>{c.expected});
    }
    // A slow item keeps its outcome.
    ASSERT_EQ(recorder.verdicts.size(), 1u);
    EXPECT_EQ(recorder.verdicts[0], (InboundDisposition{3, disposition::RetryLater{}}));
  }
}

}  // namespace
}  // namespace keshd::daemon::server::mqtt_inbound

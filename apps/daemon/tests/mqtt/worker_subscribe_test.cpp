// Subscriptions the server refuses with a SUBACK failure code: an optional
// one is tolerated, a required one fails its command, and a required one on
// a connection that restored subscriptions ends the worker.

#include <gtest/gtest.h>

#include <string>

#include "fake_link_clock.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "subscribe_refusing_broker.hpp"
#include "worker_rig.hpp"

namespace keshd::mqtt::supervisor {
namespace {

using quorval::mqtt::QoS;
using testing::SubscribeRefusingBroker;
using testing::WorkerRig;

// Lies under the "elsewhere/" prefix that SetUp gives the broker, so its subscriptions are
// refused; inbox_topic() starts with "kesh/" and is accepted.
constexpr std::string_view kForbidden = "elsewhere/secret";

class WorkerSubscribe : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.emplace("elsewhere/");
    rig_.emplace(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The rig goes first, so that the worker is stopped while its broker still exists.
  void TearDown() override { rig_.reset(); }

  std::optional<SubscribeRefusingBroker> broker_;
  std::optional<WorkerRig> rig_;
};

TEST_F(WorkerSubscribe, ARefusedSubscribeCommandFailsUnlessOptional) {
  // Nothing is tracked, so this connection restores no subscriptions. That is why the refusal in
  // the last case fails only its command and does not end the worker.
  rig_->start(broker_->url());
  rig_->next_event_of<worker_event::TransportConnected>();
  rig_->mark_ready(1);
  struct Case {
    std::string topic;
    bool optional;
    std::optional<std::string> error;
  };
  // The last two cases use the same topic and differ only in `optional`, so the flag alone decides
  // between success and the error.
  const Case cases[] = {
      {WorkerRig::inbox_topic(), false, std::nullopt},
      {std::string(kForbidden), true, std::nullopt},
      {std::string(kForbidden), false,
       "transport unavailable: MQTT broker rejected subscription for elsewhere/secret"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.topic + (each.optional ? " optional" : " required"));
    const publisher::CommandResult result = rig_->subscribe(each.topic, each.optional);
    if (!each.error) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *each.error);
    }
  }
  EXPECT_TRUE(rig_->connected()) << "a refused command leaves the link up";
}

TEST_F(WorkerSubscribe, ARefusedOptionalRestoreIsToleratedAndTheRestAnnounced) {
  auto clock = std::make_shared<testing::FakeLinkClock>();
  rig_->environment().clock = clock;
  // Each entry maps a topic to its optional flag and QoS. Only the refused topic is optional here,
  // so the restore can still be announced.
  rig_->start(broker_->url(), {{std::string(kForbidden), {true, QoS::AtLeastOnce}},
                               {WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  rig_->next_event_of<worker_event::TransportConnected>();
  EXPECT_EQ(rig_->next_event_of<worker_event::SubscriptionsRestored>().generation, 1u);
  rig_->mark_ready(1);
  // Ticks pass and the worker stays.
  clock->advance(std::chrono::seconds(2));
  // Moving the fake clock runs nothing by itself; the nudge gives the worker its turn, so that an
  // exit would be in the queue before the next line looks.
  rig_->nudge();
  EXPECT_EQ(rig_->events().try_receive().error(), core::sync::TryReceiveError::Empty);
  EXPECT_TRUE(rig_->connected());
}

TEST_F(WorkerSubscribe, ARefusedRequiredRestoreEndsTheWorker) {
  // One refused required topic is enough: the inbox subscription beside it is accepted and the
  // worker ends all the same.
  rig_->start(broker_->url(), {{std::string(kForbidden), {false, QoS::AtLeastOnce}},
                               {WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  rig_->next_event_of<worker_event::TransportConnected>();
  EXPECT_EQ(rig_->next_event_of<worker_event::Exited>().reason,
            "broker rejected restored subscription elsewhere/secret");
  EXPECT_FALSE(rig_->connected());
}

TEST_F(WorkerSubscribe, ARefusedSubscribeOnAConnectionThatRestoredEndsTheWorker) {
  // The accepted inbox subscription makes this a connection that has restored, which is the one
  // difference from the required case in the refused command test above.
  rig_->start(broker_->url(), {{WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  rig_->next_event_of<worker_event::TransportConnected>();
  rig_->next_event_of<worker_event::SubscriptionsRestored>();
  rig_->mark_ready(1);
  const publisher::CommandResult result = rig_->subscribe(std::string(kForbidden), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "transport unavailable: MQTT broker rejected subscription for elsewhere/secret");
  // The same refusal has two results: the caller gets an error for its command, and the worker
  // exits with a reason that calls the subscription restored although a command asked for it.
  EXPECT_EQ(rig_->next_event_of<worker_event::Exited>().reason,
            "broker rejected restored subscription elsewhere/secret");
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

// The worker's durable inbox against a real broker: what it hands on first,
// the retry schedule, dead letters and a full inbox.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fake_link_clock.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "worker_rig.hpp"

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;
using quorval::mqtt::QoS;
using testing::FakeLinkClock;
using testing::count_of;
using testing::WorkerRig;

quorval::transport::IncomingFrame frame(const std::string& topic, const std::string& payload) {
  return quorval::transport::IncomingFrame{topic, std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                           false};
}

class WorkerInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.emplace(testing::packet_logging_broker());
    rig_.emplace(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { rig_.reset(); }

  // Pending inbox items written before the worker starts.
  std::vector<std::uint64_t> prefill(std::size_t count, const std::string& prefix = "pending") {
    auto store = durable_queue::DurableMqttStore::open_at(rig_->dir() / "mqtt");
    EXPECT_TRUE(store) << store.error().message;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < count; ++i) {
      auto id = store->enqueue_inbound(frame(WorkerRig::inbox_topic(), prefix + "-" + std::to_string(i)),
                                       prefix + "-" + std::to_string(i));
      EXPECT_TRUE(id && *id);
      ids.push_back(id->value_or(0));
    }
    return ids;
  }

  std::optional<quorval::testing::MosquittoBroker> broker_;
  std::optional<WorkerRig> rig_;
};

TEST_F(WorkerInbox, PendingItemsAreHandedOnFirstInAscendingIdOrder) {
  std::vector<std::uint64_t> ids = prefill(5);
  {
    auto store = rig_->reopen_store();
    ASSERT_TRUE(store.ack_inbound(ids[1]));
  }
  ids.erase(ids.begin() + 1);
  rig_->start(broker_->tcp_url());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const MqttInbound item = rig_->next_inbound();
    EXPECT_EQ(item.id, ids[i]);
    EXPECT_EQ(item.topic, WorkerRig::inbox_topic());
  }
  EXPECT_EQ(rig_->inbound().try_receive().error(), core::sync::TryReceiveError::Empty);
}

// More pending items than the hand-over channel to the daemon holds: what
// the full channel refuses stays staged and follows, in order, as the daemon
// takes items; it is not left for a later connection to replay.
TEST_F(WorkerInbox, ItemsAFullHandOverRefusesStayStagedAndFollowInOrder) {
  const std::vector<std::uint64_t> ids = prefill(kInboundCapacity + 50);
  rig_->start(broker_->tcp_url());
  for (std::size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(rig_->next_inbound().id, ids[i]) << "item " << i << " of " << ids.size();
  EXPECT_EQ(rig_->inbound().try_receive().error(), core::sync::TryReceiveError::Empty);
  while (auto event = rig_->events().try_receive()) {
    EXPECT_FALSE(std::holds_alternative<worker_event::TransportLost>(*event)) << "reconnected";
    EXPECT_FALSE(std::holds_alternative<worker_event::Exited>(*event));
  }
}

TEST_F(WorkerInbox, RetryLaterBacksOffOneTwoFourEightSixteenThenThirtySeconds) {
  auto clock = std::make_shared<FakeLinkClock>();
  rig_->environment().clock = clock;
  const std::uint64_t id = prefill(1).front();
  rig_->start(broker_->tcp_url());
  // Connected, so that the minute of fake time below is never an outage.
  rig_->next_event_of<worker_event::TransportConnected>();
  ASSERT_EQ(rig_->next_inbound().id, id);
  for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(delay.count());
    rig_->verdict(id, disposition::RetryLater{});
    rig_->nudge();
    clock->advance(delay - 1ms);
    rig_->nudge();
    EXPECT_EQ(rig_->inbound().try_receive().error(), core::sync::TryReceiveError::Empty) << "too early";
    clock->advance(1ms);
    rig_->nudge();
    auto again = rig_->inbound().try_receive();
    ASSERT_TRUE(again) << "not handed on again when due";
    EXPECT_EQ(again->id, id);
  }
  EXPECT_EQ(rig_->reopen_store().inbox().size(), 1u);
}

TEST_F(WorkerInbox, DeadLetterMovesTheItemOutOfTheInbox) {
  const std::uint64_t id = prefill(1).front();
  rig_->start(broker_->tcp_url());
  ASSERT_EQ(rig_->next_inbound().id, id);
  rig_->verdict(id, disposition::DeadLetter{"payload does not decode"});
  rig_->nudge();
  auto store = rig_->reopen_store();
  EXPECT_EQ(store.inbox().size(), 0u);
  ASSERT_EQ(store.dead_letters().size(), 1u);
  EXPECT_EQ(store.dead_letters().values().begin()->second.reason, "payload does not decode");
  EXPECT_EQ(store.dead_letters().values().begin()->second.inbound.payload, "pending-0");
}

// A full inbox withholds the broker acknowledgement. The broker keeps each
// unacknowledged delivery in one of its 20 in-flight slots for the
// connection, so once the inbox has room the worker must reconnect, or
// every later publication would wait behind the withheld ones for good.
TEST_F(WorkerInbox, AFullInboxWithholdsAcksThenReconnectsOnceItHasRoom) {
  const std::vector<std::uint64_t> ids = prefill(durable_queue::kInboxCapacity);
  rig_->start(broker_->tcp_url(), {{WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  EXPECT_EQ(rig_->next_event_of<worker_event::TransportConnected>().generation, 1u);
  rig_->next_event_of<worker_event::SubscriptionsRestored>();

  constexpr int kWithheld = 25;  // more than the broker's in-flight slots
  for (int i = 0; i < kWithheld; ++i)
    ASSERT_EQ(WorkerRig::mosquitto_pub(broker_->tcp_port(), WorkerRig::inbox_topic(), "withheld").exit_code,
              0);
  ASSERT_TRUE(rig_->drive_until([&] { return count_of(broker_->log(), "Sending PUBLISH to") >= 20; }));
  rig_->turn_for(300ms);  // the worker reads what the broker sent
  EXPECT_EQ(count_of(broker_->log(), "Sending PUBLISH to"), 20u) << "the broker's in-flight slots";
  EXPECT_EQ(count_of(broker_->log(), "Received PUBACK from"), 0u) << "nothing acknowledged while full";
  {
    auto store = rig_->reopen_store();
    EXPECT_EQ(store.inbox().size(), durable_queue::kInboxCapacity);
    EXPECT_EQ(store.inbox().values().rbegin()->first, ids.back()) << "nothing new stored while full";
  }

  rig_->verdict(ids.front(), disposition::Ack{});
  EXPECT_EQ(rig_->next_event_of<worker_event::TransportLost>().generation, 1u);
  EXPECT_EQ(rig_->next_event_of<worker_event::TransportConnected>().generation, 2u);
  EXPECT_NE(broker_->log().find("Received DISCONNECT from"), std::string::npos);
  rig_->next_event_of<worker_event::SubscriptionsRestored>();

  ASSERT_EQ(WorkerRig::mosquitto_pub(broker_->tcp_port(), WorkerRig::inbox_topic(), "after room").exit_code,
            0);
  // The pending items come first; the new publication follows them.
  std::optional<MqttInbound> fresh;
  ASSERT_TRUE(rig_->drive_until([&] {
    while (auto item = rig_->inbound().try_receive())
      if (item->payload == "after room") fresh = std::move(*item);
    return fresh.has_value();
  }));
  EXPECT_GT(fresh->id, ids.back());
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

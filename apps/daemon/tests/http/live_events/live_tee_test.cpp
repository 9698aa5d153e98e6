/*
 * Checks the live event channel, where one sender feeds several receivers and each reads at its
 * own pace. Sending does not wait for a slow receiver: the oldest events are given up and the
 * receiver is told how many it missed.
 */
#include "http/live_events/live_tee.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace keshd::http::live_events {
namespace {

// The number is the whole payload, so events of different numbers compare unequal.
LiveTeeEvent event(int n) {
  return {"kesh/t/session/s/live", {static_cast<std::uint8_t>(n)}};
}

TEST(LiveTeeTest, ASendWithoutReceiversIsDropped) {
  // The receiver made with the sender dies with the temporary pair at the end of this statement,
  // which leaves a count of zero.
  auto sender = LiveTeeSender::channel(4).first;
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(event(1)));
  // A later subscriber sees only what comes after it.
  auto receiver = sender.subscribe();
  EXPECT_TRUE(std::holds_alternative<LiveTeeEmpty>(receiver.try_receive()));
  EXPECT_TRUE(sender.send(event(2)));
  EXPECT_EQ(std::get<LiveTeeEvent>(receiver.try_receive()), event(2));
}

TEST(LiveTeeTest, EveryReceiverReadsEveryEventInOrder) {
  auto [sender, first] = LiveTeeSender::channel(4);
  auto second = sender.subscribe();
  // Three events stay below the capacity of 4, so neither receiver can lag.
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(sender.send(event(n)));
  for (auto* receiver : {&first, &second}) {
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(std::get<LiveTeeEvent>(receiver->try_receive()), event(n));
    EXPECT_TRUE(std::holds_alternative<LiveTeeEmpty>(receiver->try_receive()));
  }
}

TEST(LiveTeeTest, ASlowReceiverLosesTheOldestAndIsToldHowMany) {
  auto [sender, receiver] = LiveTeeSender::channel(2);
  for (int n = 1; n <= 5; ++n)
    ASSERT_TRUE(sender.send(event(n)));
  // With room for 2 of 5 events, 1 to 3 are lost. The loss is reported first and costs no event: 4
  // and 5 still follow.
  EXPECT_EQ(std::get<LiveTeeLagged>(receiver.try_receive()).skipped, 3u);
  EXPECT_EQ(std::get<LiveTeeEvent>(receiver.try_receive()), event(4));
  EXPECT_EQ(std::get<LiveTeeEvent>(receiver.try_receive()), event(5));
}

TEST(LiveTeeTest, ADroppedReceiverNoLongerCounts) {
  auto [sender, receiver] = LiveTeeSender::channel(2);
  {
    // A move hands over the one registration, so the count stays 1 until `moved` goes out of
    // scope.
    auto moved = std::move(receiver);
    EXPECT_EQ(sender.receiver_count(), 1u);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(event(1)));
}

}  // namespace
}  // namespace keshd::http::live_events

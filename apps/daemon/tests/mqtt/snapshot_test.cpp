/*
 * Checks the status record that the supervisor shows to others: its JSON form, its timestamps, and
 * how each change moves it from phase to phase. apply_change edits a plain snapshot using the time
 * it is given and raises snapshot_version by one; snapshot_update does the same to a
 * SharedSnapshot, whose read() returns a whole copy. Tests of a single transition build their
 * starting state with after() and then apply the change in question.
 */
#include "mqtt/supervisor/snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;
namespace c = change;

// 2026-12-18T07:00:00Z
const TimePoint kNow = TimePoint(std::chrono::seconds(1'797'577'200));

// Unset fields are written as null, so a reader finds the same keys in every state.
TEST(MqttSnapshot, DefaultSerialisesCompactWithNulls) {
  EXPECT_EQ(to_json(MqttSnapshot{}),
            "{\"snapshot_version\":0,\"connected\":false,\"phase\":\"Starting\",\"worker_generation\":null,"
            "\"connection_attempt\":null,\"ready_generation\":null,\"last_error_code\":null,"
            "\"last_error_at\":null,\"last_recovery_reason\":null,\"next_retry_at\":null,"
            "\"last_ready_at\":null}");
}

TEST(MqttSnapshot, FilledSnapshotKeepsKeyOrderAndValues) {
  MqttSnapshot s;
  s.snapshot_version = 12;
  s.connected = true;
  s.phase = "Ready";
  s.worker_generation = 3;
  s.connection_attempt = 4;
  s.ready_generation = 4;
  s.last_error_code = "network_timeout";
  s.last_error_at = kNow;
  s.last_recovery_reason = "user_requested";
  // 1500 ms needs three fraction digits and the 1 us below needs six, so both widths appear in one
  // document.
  s.next_retry_at = kNow + 1500ms;
  s.last_ready_at = kNow + 1us;
  EXPECT_EQ(
      to_json(s),
      "{\"snapshot_version\":12,\"connected\":true,\"phase\":\"Ready\",\"worker_generation\":3,"
      "\"connection_attempt\":4,\"ready_generation\":4,\"last_error_code\":\"network_timeout\","
      "\"last_error_at\":\"2026-12-18T07:00:00Z\",\"last_recovery_reason\":\"user_requested\","
      "\"next_retry_at\":\"2026-12-18T07:00:01.500Z\",\"last_ready_at\":\"2026-12-18T07:00:00.000001Z\"}");
}

// The fraction has none, three, six or nine digits, whichever is the shortest that loses nothing:
// 10 ms gives .010, while 120 us needs .000120.
TEST(MqttSnapshot, TimestampsUseAsFewFractionDigitsAsNeeded) {
  struct Case {
    std::chrono::nanoseconds offset;
    std::string text;
  };
  const Case cases[] = {
      {0ns, "2026-12-18T07:00:00Z"},
      {10ms, "2026-12-18T07:00:00.010Z"},
      {120us, "2026-12-18T07:00:00.000120Z"},
      {7ns, "2026-12-18T07:00:00.000000007Z"},
      {59s + 999'999'999ns, "2026-12-18T07:00:59.999999999Z"},
  };
  for (const Case& cs : cases) {
    // The cast goes to the clock's own tick, so the 7 ns case holds only where that tick is a
    // nanosecond.
    EXPECT_EQ(format_utc(kNow + std::chrono::duration_cast<Clock::duration>(cs.offset)), cs.text);
  }
  EXPECT_EQ(format_utc(TimePoint{}), "1970-01-01T00:00:00Z");
}

// The fourth delay would be 40 s and is capped at 30 s. The count of 400 checks that far larger
// values stay at the cap too.
TEST(MqttSnapshot, RetryDelayDoublesFromFiveUpToThirtySeconds) {
  EXPECT_EQ(retry_delay(1), 5s);
  EXPECT_EQ(retry_delay(2), 10s);
  EXPECT_EQ(retry_delay(3), 20s);
  EXPECT_EQ(retry_delay(4), 30s);
  EXPECT_EQ(retry_delay(400), 30s);
}

// Applies the changes in order to a default snapshot, all at the same time, to reach a known
// starting state.
MqttSnapshot after(std::vector<SnapshotChange> changes, TimePoint now = kNow) {
  MqttSnapshot s;
  for (const SnapshotChange& ch : changes)
    apply_change(s, ch, now);
  return s;
}

TEST(MqttSnapshot, ALinkComesUpThroughItsPhases) {
  SharedSnapshot shared;
  snapshot_update(shared, c::SupervisorStarted{}, kNow);
  MqttSnapshot s = shared.read();
  EXPECT_EQ(s.phase, "Connecting");
  EXPECT_EQ(s.worker_generation, 0u);
  EXPECT_EQ(s.snapshot_version, 1u);

  snapshot_update(shared, c::TransportConnected{1}, kNow);
  s = shared.read();
  EXPECT_EQ(s.phase, "TransportConnected");
  EXPECT_EQ(s.worker_generation, 1u);
  EXPECT_EQ(s.connection_attempt, 1u);
  // A transport alone does not count as connected; that waits for GenerationReady.
  EXPECT_FALSE(s.connected);

  snapshot_update(shared, c::SubscriptionsRestored{}, kNow);
  EXPECT_EQ(shared.read().phase, "Restoring");

  snapshot_update(shared, c::GenerationReady{1}, kNow + 2s);
  // read() gave a copy, so s has to be fetched again to see the update.
  s = shared.read();
  EXPECT_EQ(s.phase, "Ready");
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.ready_generation, 1u);
  EXPECT_EQ(s.last_ready_at, kNow + 2s);
  EXPECT_EQ(s.next_retry_at, std::nullopt);
  EXPECT_EQ(s.snapshot_version, 4u);
}

// The three TransportConnected changes add up to attempt 3: neither a lost transport nor a new
// worker resets the count. The version counts all eight changes.
TEST(MqttSnapshot, ConnectionAttemptsCountAcrossWorkerReplacements) {
  MqttSnapshot s =
      after({c::SupervisorStarted{}, c::TransportConnected{1}, c::GenerationReady{1},
             c::TransportLost{"connection closed"}, c::TransportConnected{1}, c::WorkerExited{"eof", 1},
             c::ReplacementWorkerStarted{2}, c::TransportConnected{2}});
  EXPECT_EQ(s.connection_attempt, 3u);
  EXPECT_EQ(s.worker_generation, 2u);
  EXPECT_EQ(s.snapshot_version, 8u);
}

// At the largest value the count stays put instead of wrapping to 0.
TEST(MqttSnapshot, ConnectionAttemptSaturates) {
  MqttSnapshot s;
  s.connection_attempt = std::numeric_limits<std::uint64_t>::max();
  apply_change(s, c::TransportConnected{1}, kNow);
  EXPECT_EQ(s.connection_attempt, std::numeric_limits<std::uint64_t>::max());
}

TEST(MqttSnapshot, ALostTransportRecordsItsCodeAndTime) {
  MqttSnapshot s = after({c::SupervisorStarted{}, c::TransportConnected{1}, c::GenerationReady{1}});
  // The raw error text is reduced to a short code, here from its name resolution part.
  apply_change(s, c::TransportLost{"I/O: Temporary failure in name resolution"}, kNow + 5s);
  EXPECT_EQ(s.phase, "Recovering");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.ready_generation, std::nullopt);
  EXPECT_EQ(s.last_error_code, "dns_failure");
  EXPECT_EQ(s.last_error_at, kNow + 5s);
  EXPECT_EQ(s.last_ready_at, kNow);  // untouched
}

TEST(MqttSnapshot, AnExitedWorkerBacksOffWithGrowingDelay) {
  MqttSnapshot s = after({c::SupervisorStarted{}, c::TransportConnected{1}, c::GenerationReady{1}});
  // The 3 is the number of failures in a row, and retry_delay(3) gives the 20 s expected below.
  apply_change(s, c::WorkerExited{"Network timeout", 3}, kNow);
  EXPECT_EQ(s.phase, "Backoff");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.ready_generation, std::nullopt);
  EXPECT_EQ(s.last_error_code, "network_timeout");
  EXPECT_EQ(s.last_error_at, kNow);
  EXPECT_EQ(s.next_retry_at, kNow + 20s);

  apply_change(s, c::ReplacementWorkerStarted{2}, kNow);
  EXPECT_EQ(s.phase, "Connecting");
  EXPECT_EQ(s.worker_generation, 2u);
  // The retry has happened, so its planned time is cleared.
  EXPECT_EQ(s.next_retry_at, std::nullopt);
  EXPECT_EQ(s.last_error_code, "network_timeout");  // kept for display
}

TEST(MqttSnapshot, ACredentialFailureLeavesErrorTimeAndConnectedAlone) {
  MqttSnapshot s = after({c::SupervisorStarted{}, c::TransportConnected{1}, c::GenerationReady{1}});
  // A first failure adds 5 s to its own time of kNow + 1 s, hence the retry at kNow + 6 s.
  apply_change(s, c::CredentialAttemptFailed{1}, kNow + 1s);
  EXPECT_EQ(s.phase, "Backoff");
  EXPECT_EQ(s.last_error_code, "cloud_auth_failure");
  EXPECT_EQ(s.last_error_at, std::nullopt);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.next_retry_at, kNow + 6s);

  // The start of an attempt is what takes connected away, not the failure before it.
  apply_change(s, c::CredentialAttemptStarted{}, kNow);
  EXPECT_EQ(s.phase, "AuthRecovering");
  EXPECT_FALSE(s.connected);
  apply_change(s, c::CredentialAttemptTimedOut{2}, kNow);
  EXPECT_EQ(s.last_error_code, "cloud_auth_timeout");
  EXPECT_EQ(s.next_retry_at, kNow + 10s);
}

TEST(MqttSnapshot, ACoalescedRecoveryChangesTheReasonButNotThePhase) {
  MqttSnapshot s = after({c::SupervisorStarted{}, c::TransportConnected{1}, c::SubscriptionsRestored{}});
  // The flag marks a request folded into a recovery already under way, so the phase stays at
  // Restoring. With false, the change starts a recovery and moves the phase.
  apply_change(s, c::RecoveryAccepted{"network_online", true}, kNow);
  EXPECT_EQ(s.phase, "Restoring");
  EXPECT_EQ(s.last_recovery_reason, "network_online");
  apply_change(s, c::RecoveryAccepted{"user_requested", false}, kNow);
  EXPECT_EQ(s.phase, "Recovering");
  EXPECT_EQ(s.last_recovery_reason, "user_requested");
  EXPECT_FALSE(s.connected);
}

TEST(MqttSnapshot, FenceWakeGapAndStop) {
  MqttSnapshot s = after({c::SupervisorStarted{}, c::WorkerExited{"closed", 1}});
  ASSERT_TRUE(s.next_retry_at);
  // A wake gap drops the planned retry and names itself as the recovery reason.
  apply_change(s, c::WakeGap{}, kNow);
  EXPECT_EQ(s.phase, "Recovering");
  EXPECT_EQ(s.last_recovery_reason, "daemon_wake_gap");
  EXPECT_EQ(s.next_retry_at, std::nullopt);

  apply_change(s, c::DurableStoreFenced{}, kNow + 9s);
  EXPECT_EQ(s.phase, "StorageError");
  EXPECT_EQ(s.last_error_code, "durable_store_corrupt");
  EXPECT_EQ(s.last_error_at, kNow + 9s);

  apply_change(s, c::SupervisorEnded{}, kNow);
  EXPECT_EQ(s.phase, "Stopped");
  EXPECT_FALSE(s.connected);
  // Two changes from after() and three applied here.
  EXPECT_EQ(s.snapshot_version, 5u);
}

// One thread reads while the other flips between two states. A read that mixed fields of both
// would break the link between phase, connected and ready_generation, and is counted as torn.
TEST(MqttSnapshot, ReadersSeeOnlyWholeTransitions) {
  SharedSnapshot shared;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const MqttSnapshot s = shared.read();
      // Ready always comes with connected and a ready generation, and
      // Recovering never does.
      if ((s.phase == "Ready") != s.connected || s.connected != s.ready_generation.has_value()) ++torn;
    }
  });
  for (int i = 0; i < 20'000; ++i) {
    // Generation 0 in the first round is still a set value, so the reader's has_value() check
    // holds for it as well.
    snapshot_update(shared, c::GenerationReady{static_cast<std::uint64_t>(i)}, kNow);
    snapshot_update(shared, c::TransportLost{"eof"}, kNow);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // 20,000 rounds of two changes each, with none lost.
  EXPECT_EQ(shared.read().snapshot_version, 40'000u);
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

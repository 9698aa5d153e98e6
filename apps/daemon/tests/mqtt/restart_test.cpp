/*
 * Checks the arithmetic of schedule_restart, which counts a failure and pushes the restart time
 * out, and of bootstrap_refresh_due, which decides from the failure count and the last refresh
 * whether another is due. Both take the current time as an argument, so nothing here sleeps.
 */
#include "mqtt/supervisor/restart.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;

const Monotonic::time_point kNow{std::chrono::hours(7)};

TEST(ScheduleRestart, DelaysGrowToThirtySeconds) {
  // The delay doubles from 5 s; the fourth step would be 40 s and is capped at 30 s.
  const std::chrono::seconds expected[] = {5s, 10s, 20s, 30s, 30s, 30s};
  std::uint32_t failures = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Reset each round to measure one delay alone, while failures carries over.
    Monotonic::time_point restart_at = kNow;
    schedule_restart(restart_at, failures, kNow);
    EXPECT_EQ(failures, i + 1);
    EXPECT_EQ(restart_at - kNow, expected[i]) << "failure " << i + 1;
  }
}

// A restart already set 60 s ahead beats the 5 s delay, yet the failure still counts.
TEST(ScheduleRestart, NeverMovesEarlier) {
  std::uint32_t failures = 0;
  Monotonic::time_point restart_at = kNow + 60s;
  schedule_restart(restart_at, failures, kNow);
  EXPECT_EQ(restart_at, kNow + 60s);
  EXPECT_EQ(failures, 1u);
}

TEST(ScheduleRestart, FailureCountSaturates) {
  std::uint32_t failures = std::numeric_limits<std::uint32_t>::max();
  Monotonic::time_point restart_at = kNow;
  schedule_restart(restart_at, failures, kNow);
  EXPECT_EQ(failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(restart_at, kNow + 30s);
}

TEST(BootstrapRefreshDue, FromTheSecondFailureAtMostEveryFiveMinutes) {
  struct Case {
    std::uint32_t failures;
    std::optional<Monotonic::duration> since_last;
    bool due;
  };
  // Without an earlier refresh the count alone decides; exactly 300 s is already due.
  const Case cases[] = {
      {0, std::nullopt, false}, {1, std::nullopt, false}, {2, std::nullopt, true},
      {2, 299s, false},         {2, 300s, true},          {9, 301s, true},
  };
  for (const auto& c : cases) {
    std::optional<Monotonic::time_point> last;
    if (c.since_last) last = kNow - *c.since_last;
    EXPECT_EQ(bootstrap_refresh_due(c.failures, last, kNow), c.due)
        << c.failures << " failures, " << (c.since_last ? c.since_last->count() : -1);
  }
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

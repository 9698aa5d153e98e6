/*
 * Checks the conversion of system clock times to whole Unix seconds on fixed instants, and then
 * that the current-time variant agrees with it.
 */
#include "backend/epoch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace keshd::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(EpochSecsTest, WholeSecondsSinceTheUnixEpochAndZeroBeforeIt) {
  struct Case {
    std::string name;
    Clock::time_point time;
    std::int64_t secs;
  };
  const Clock::time_point epoch{};
  // Fractions are dropped, so 1999 ms gives 1, and times before the epoch give 0 instead of a
  // negative count. The cast is needed where the clock's tick is coarser than a nanosecond.
  const std::vector<Case> cases = {
      {"long before 1970", epoch - 24h * 365 * 30, 0},
      {"one nanosecond before 1970", epoch - std::chrono::duration_cast<Clock::duration>(1ns), 0},
      {"the epoch", epoch, 0},
      {"1970-01-01T00:00:00.999Z", epoch + 999ms, 0},
      {"1970-01-01T00:00:01.999Z", epoch + 1999ms, 1},
      {"2023-11-14T22:13:20.5Z", epoch + 1'700'000'000s + 500ms, 1'700'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(epoch_secs_at(c.time), c.secs);
  }
}

TEST(EpochSecsTest, NowReadsTheSystemClock) {
  const auto before = epoch_secs_at(Clock::now());
  const auto now = epoch_secs_now();
  const auto after = epoch_secs_at(Clock::now());
  // The bounds are inclusive because all three readings can fall in the same second.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace keshd::backend

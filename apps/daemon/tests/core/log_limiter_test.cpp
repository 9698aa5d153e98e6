/*
 * Drives LogLimiter through times passed in by the caller, so intervals go by without any
 * sleeping. warn() tells whether it wrote a line, and the captured log shows the text, with a
 * suppressed field where lines were held back since the last one.
 */
#include "core/log_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"

namespace keshd {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

// One message repeated, and another beside it: each is limited on its own,
// and the line after a quiet interval tells how many were held back.
TEST(LogLimiter, OneLinePerIntervalPerMessageWithTheCountHeldBack) {
  testing::LogCapture log;
  LogLimiter limiter(10s);
  // The clock's zero point. The first warning at exactly this time must still be logged, so the
  // limiter cannot take a zero time to mean a recent line.
  const Clock::time_point start{};
  struct Step {
    Clock::duration at;
    std::string message;
    bool logged;
  };
  // The inbox lines at 1 s, 9 s and 9.999 s are held back, so the one at 10 s says suppressed=3
  // and starts a new interval. The store line at 12 s comes a full 10 s after its own last one
  // with nothing held back, so it has no count.
  const std::vector<Step> steps = {
      {0s, "inbox is full", true},   {1s, "inbox is full", false},     {2s, "store is short", true},
      {9s, "inbox is full", false},  {9999ms, "inbox is full", false}, {10s, "inbox is full", true},
      {12s, "store is short", true}, {15s, "inbox is full", false},    {40s, "inbox is full", true},
  };
  for (const Step& step : steps)
    EXPECT_EQ(limiter.warn("keshd::test", step.message, {{"capacity", "4096"}}, start + step.at), step.logged)
        << step.message << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning inbox is full capacity=4096",
                             "warning store is short capacity=4096",
                             "warning inbox is full capacity=4096 suppressed=3",
                             "warning store is short capacity=4096",
                             "warning inbox is full capacity=4096 suppressed=1",
                         }));
}

TEST(LogLimiter, FieldsKeepTheirQuotingBeforeTheCount) {
  testing::LogCapture log;
  LogLimiter limiter(1s);
  const Clock::time_point start{};
  limiter.warn("keshd::test", "failed", {{"error", "Too many open files"}}, start);
  limiter.warn("keshd::test", "failed", {{"error", "Too many open files"}}, start);
  // The error differs but the message is the same, so the line held back above is counted here:
  // fields do not tell messages apart. Exactly one interval later is late enough.
  limiter.warn("keshd::test", "failed", {{"error", "No space left on device"}}, start + 1s);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning failed error=\"Too many open files\"",
                             "warning failed error=\"No space left on device\" suppressed=1",
                         }));
}

}  // namespace
}  // namespace keshd

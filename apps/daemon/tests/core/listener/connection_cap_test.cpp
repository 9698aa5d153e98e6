/*
 * Checks that ConnectionCap hands out slots up to a limit and refuses at once when none is left. A
 * slot stays taken while its Slot object lives, so the tests hold and reset optionals to steer the
 * count. Refusals go to the log as warnings limited by an interval, which LogCapture collects.
 */
#include "core/listener/connection_cap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"

namespace keshd::core::listener {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionCapTest, SlotsUpToTheLimitAndOneMoreOnceOneIsFree) {
  keshd::testing::LogCapture log;
  const ConnectionCap cap(2, "test", "full");
  std::optional<ConnectionCap::Slot> first = cap.try_take();
  auto second = cap.try_take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(cap.try_take());
  first.reset();
  // A copy counts against the same slots.
  const ConnectionCap copy = cap;
  // second still holds one of the two slots, so the copy gets the last one and the original is
  // refused next.
  auto third = copy.try_take();
  EXPECT_TRUE(third);
  EXPECT_FALSE(cap.try_take());
  // A moved slot is freed once, by its last holder.
  std::optional<ConnectionCap::Slot> moved(std::move(*third));
  // third still contains a moved-from Slot, and destroying it must free nothing; otherwise the
  // next try_take would succeed while moved holds its slot.
  third.reset();
  EXPECT_FALSE(cap.try_take());
  moved.reset();
  EXPECT_TRUE(cap.try_take());
}

// The first refusal is logged; those within the report interval only
// counted, and the next warning says how many there were.
TEST(ConnectionCapTest, RefusalsAreLoggedAtMostOncePerInterval) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration interval;
    std::vector<std::string> warnings;
  };
  // Three refusals follow in each case. Within an hour only the first is logged; with an interval
  // of zero each one is, and refused starts again at 1 after every line.
  const Case cases[] = {
      {"long interval", 1h, {"warning full limit=1 refused=1"}},
      {"no interval",
       0s,
       {"warning full limit=1 refused=1", "warning full limit=1 refused=1",
        "warning full limit=1 refused=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keshd::testing::LogCapture log;
    const ConnectionCap cap(1, "test", "full", c.interval);
    // The slot has to be kept in a variable: a discarded one would be freed at once and the calls
    // below would not be refused.
    auto held = cap.try_take();
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(cap.try_take());
    EXPECT_EQ(log.lines(), c.warnings);
  }
}

TEST(ConnectionCapTest, TheNextWarningCountsTheRefusalsKeptQuiet) {
  keshd::testing::LogCapture log;
  const ConnectionCap cap(1, "test", "full", 50ms);
  auto held = cap.try_take();
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(cap.try_take());
  // Waits 60 ms, longer than the 50 ms interval. The first refusal was logged and three were kept
  // quiet, so the fifth reports those three and itself: refused=4.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 60ms)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(cap.try_take());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warning full limit=1 refused=1", "warning full limit=1 refused=4"}));
}

}  // namespace
}  // namespace keshd::core::listener

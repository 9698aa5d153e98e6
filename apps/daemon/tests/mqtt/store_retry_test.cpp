/*
 * Checks the back-off between store attempts: store_retry_delay turns a failure count into a
 * delay, and StoreRetry keeps the count and the next attempt time, fed by failed() and cleared().
 * Time is passed in, so nothing sleeps.
 */
#include "mqtt/supervisor/store_retry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(StoreRetry, DelaysDoubleFromATenthOfASecondUpToTenSeconds) {
  // The eighth delay would be 12.8 s and is capped at 10 s.
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
      {1, 100ms},  {2, 200ms},  {3, 400ms},    {4, 800ms},    {5, 1600ms},
      {6, 3200ms}, {7, 6400ms}, {8, 10'000ms}, {9, 10'000ms}, {4'000'000'000u, 10'000ms},
  };
  for (const auto& [failures, delay] : cases)
    EXPECT_EQ(store_retry_delay(failures), delay) << failures;
}

TEST(StoreRetry, FailuresInARowGrowTheDelayAndASuccessStartsAgain) {
  StoreRetry retry;
  const Monotonic::time_point now{};
  EXPECT_FALSE(retry.next_attempt());
  EXPECT_FALSE(retry.due(now + 1h)) << "nothing waits";
  retry.failed(now);
  EXPECT_EQ(retry.next_attempt(), now + 100ms);
  EXPECT_FALSE(retry.due(now + 99ms));
  EXPECT_TRUE(retry.due(now + 100ms));
  retry.failed(now + 100ms);
  // The second delay of 200 ms counts from the second failure, at 100 ms.
  EXPECT_EQ(retry.next_attempt(), now + 300ms);
  retry.cleared();
  EXPECT_FALSE(retry.next_attempt());
  retry.failed(now + 1s);
  EXPECT_EQ(retry.next_attempt(), now + 1100ms) << "the first delay again";
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

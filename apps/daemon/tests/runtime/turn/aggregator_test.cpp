/*
 * Checks that an aggregator keeps its open turn apart from its marks. Ensuring a turn opens one
 * with a fresh random id and leaves an already open turn alone, while the mark methods set flags
 * and open nothing.
 */
#include "runtime/turn/aggregator.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace keshd::runtime::turn {
namespace {

TEST(TurnAggregator, StartsEmpty) {
  TurnAggregator aggregator;
  EXPECT_FALSE(aggregator.has_open_turn());
  EXPECT_FALSE(aggregator.turn_started());
  EXPECT_FALSE(aggregator.ended_by_idle_timeout());
  EXPECT_FALSE(aggregator.ended_by_approval_timeout());
}

TEST(TurnAggregator, EnsureTurnStartedOpensOneTurnWithAVersion4Id) {
  TurnAggregator aggregator;
  aggregator.ensure_turn_started();
  ASSERT_TRUE(aggregator.has_open_turn());
  // The id is copied, so the comparison after the second call is against the first value even if
  // the turn had been replaced.
  const std::string id = aggregator.open_turn()->turn_id;
  // The whole id must match, in lower case, with the version digit 4 opening the third group and
  // 8, 9, a or b opening the fourth.
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  aggregator.ensure_turn_started();
  EXPECT_EQ(aggregator.open_turn()->turn_id, id) << "an open turn was replaced";

  TurnAggregator other;
  other.ensure_turn_started();
  EXPECT_NE(other.open_turn()->turn_id, id);
}

TEST(TurnAggregator, IdleDetachMarksAreIndependent) {
  TurnAggregator aggregator;
  aggregator.mark_turn_started();
  aggregator.mark_ended_by_idle_timeout();
  EXPECT_TRUE(aggregator.turn_started());
  EXPECT_TRUE(aggregator.ended_by_idle_timeout());
  EXPECT_FALSE(aggregator.ended_by_approval_timeout());
  EXPECT_FALSE(aggregator.has_open_turn());
}

}  // namespace
}  // namespace keshd::runtime::turn

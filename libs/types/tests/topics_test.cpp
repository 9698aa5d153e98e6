/*
 * Pins the exact text of the MQTT topics and the rule that an id fills exactly one topic level.
 * Tenant-wide and actor-wide ids are checked once in create, while ids passed later are checked by
 * the call that takes them.
 */
#include "quorval/types/topics.hpp"

#include <gtest/gtest.h>

namespace quorval::types::mqtt {
namespace {

TEST(Topics, ActorTopics) {
  auto topics = Topics::create("t1", "a1");
  // ASSERT rather than EXPECT, so the test stops before dereferencing an empty result.
  ASSERT_TRUE(topics.has_value());
  EXPECT_EQ(topics->actor_inbox(), "kesh/t1/a1/inbox");
  EXPECT_EQ(topics->actor_state(), "kesh/t1/a1/state");
  EXPECT_EQ(topics->actor_notify(), "kesh/t1/a1/notify");
  EXPECT_EQ(topics->actor_rpc_req(), "kesh/t1/a1/rpc/req");
  EXPECT_EQ(topics->actor_rpc_res(), "kesh/t1/a1/rpc/res");
  EXPECT_EQ(topics->runtime_commands("r9"), "kesh/t1/a1/runtime/r9/commands");
  // The builder puts in '+' itself to match any one runtime id; a caller's id holding '+' is
  // refused.
  EXPECT_EQ(topics->runtime_state_wildcard(), "kesh/t1/a1/runtime/+/state");
  EXPECT_EQ(topics->runtime_commands_wildcard(), "kesh/t1/a1/runtime/+/commands");
}

TEST(Topics, OtherTopics) {
  EXPECT_EQ(rpc_res_topic_for("t1", "a2"), "kesh/t1/a2/rpc/res");
  EXPECT_EQ(session_live_topic("t1", "s1"), "kesh/t1/session/s1/live");
  EXPECT_EQ(team_sync_wildcard("t1"), "kesh/t1/sync/+");
}

// An empty id is accepted and keeps its place, so "" and "a1" give "kesh//a1/inbox" with the level
// count unchanged.
TEST(Topics, EmptyIdIsAnEmptyLevel) {
  auto topics = Topics::create("", "a1");
  ASSERT_TRUE(topics.has_value());
  EXPECT_EQ(topics->actor_inbox(), "kesh//a1/inbox");
}

TEST(Topics, IdsThatAreNotOneLevelAreRefused) {
  // The explicit length 3 keeps the NUL and the 'y'; without it the view would end at "x", a valid
  // id.
  for (std::string_view bad :
       {std::string_view("a/b"), std::string_view("+"), std::string_view("#"), std::string_view("x\0y", 3)}) {
    const std::string id(bad);
    EXPECT_FALSE(Topics::create(id, "a1").has_value()) << id;
    EXPECT_FALSE(Topics::create("t1", id).has_value()) << id;
    EXPECT_FALSE(rpc_res_topic_for("t1", id).has_value()) << id;
    EXPECT_FALSE(rpc_res_topic_for(id, "a1").has_value()) << id;
    EXPECT_FALSE(session_live_topic("t1", id).has_value()) << id;
    EXPECT_FALSE(session_live_topic(id, "s1").has_value()) << id;
    EXPECT_FALSE(team_sync_wildcard(id).has_value()) << id;
    EXPECT_FALSE(Topics::create("t1", "a1")->runtime_commands(id).has_value()) << id;
  }
  auto refused = session_live_topic("t1", "s1/#");
  ASSERT_FALSE(refused.has_value());
  // The error carries the whole rejected id, not just the offending character.
  EXPECT_EQ(refused.error().id, "s1/#");
  EXPECT_EQ(refused.error().message(),
            "topic id \"s1/#\" is not one topic level (it must not hold '/', '+', '#' or NUL)");
}

}  // namespace
}  // namespace quorval::types::mqtt

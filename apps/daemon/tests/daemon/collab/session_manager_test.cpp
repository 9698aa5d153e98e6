// The session manager's subscriptions over a recording publisher.

#include "daemon/collab/session_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/server/mqtt_restore/recording_publisher.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::collab {
namespace {

namespace asio = boost::asio;
using server::mqtt_restore::testing::PublisherError;
using server::mqtt_restore::testing::RecordingPublisher;

// Each test reads the publisher's call list as text, so it checks both which topics were touched
// and in what order.
class SessionSubscriptions : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return keshd::testing::drive(io, keshd::testing::spawn(io, std::move(task)));
  }

  asio::io_context io;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  // Of the two actor-like values, "a1" is the one that appears in the actor's topics, not
  // "cloud-a1".
  SessionManager sessions{publisher, "t1", "a1", "cloud-a1", "/nonexistent"};
  keshd::testing::LogCapture logs;
};

TEST_F(SessionSubscriptions, TeamTopicsAreTheActorsBaseTopicsInOrder) {
  EXPECT_TRUE(run(sessions.subscribe_team_topics()));
  EXPECT_EQ(publisher->calls,
            (std::vector<std::string>{"subscribe kesh/t1/a1/rpc/req", "subscribe kesh/t1/a1/notify",
                                      "subscribe kesh/t1/a1/rpc/res", "subscribe kesh/t1/a1/inbox"}));
}

// The wanted list is compared with the sessions already followed, and only the difference reaches
// the broker. The blank and the repeated "a" fall away and the rest is subscribed in sorted order,
// a before b.
TEST_F(SessionSubscriptions, MembershipSubscribesTheNewAndUnsubscribesTheDropped) {
  EXPECT_TRUE(run(sessions.apply_membership_sessions({"b", "a", "", "a"})));
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{"subscribe kesh/t1/session/a/live",
                                                        "subscribe kesh/t1/session/b/live"}));
  publisher->calls.clear();
  // b is already followed, so no second subscribe is sent; the one call is the unsubscribe for a.
  EXPECT_TRUE(run(sessions.apply_membership_sessions({"b"})));
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{"unsubscribe kesh/t1/session/a/live"}));
  EXPECT_EQ(sessions.live_sessions(), (std::set<std::string>{"b"}));
  EXPECT_EQ(logs.count("unsubscribed from session live"), 1);
}

// The new set is taken over as a whole or not at all. With c refused, b is not counted as followed
// either, and a, absent from the new list, stays. The true set is thus left for a later attempt to
// compare with.
TEST_F(SessionSubscriptions, AFailedMembershipKeepsTheFollowedSet) {
  EXPECT_TRUE(run(sessions.ensure_session_live_subscription("a")));
  publisher->refusals.emplace("kesh/t1/session/c/live", PublisherError::mqtt("refused"));
  EXPECT_FALSE(run(sessions.apply_membership_sessions({"b", "c"})));
  EXPECT_EQ(sessions.live_sessions(), (std::set<std::string>{"a"}));
}

// A repeated id and an empty id both report success without a call to the publisher, so the call
// list still holds one entry after three calls.
TEST_F(SessionSubscriptions, EnsureSubscribesOnlyOnceAndRefusesIdsThatAreNotTopicLevels) {
  EXPECT_TRUE(run(sessions.ensure_session_live_subscription("s1")));
  EXPECT_TRUE(run(sessions.ensure_session_live_subscription("s1")));
  EXPECT_TRUE(run(sessions.ensure_session_live_subscription("")));
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{"subscribe kesh/t1/session/s1/live"}));
  // A wildcard in an id would widen the subscription to every session.
  EXPECT_FALSE(run(sessions.ensure_session_live_subscription("#")));
  // The refused id never got as far as the publisher.
  EXPECT_EQ(publisher->calls.size(), 1u);

  // Hands the followed ids over and empties the set in one step, so the same session would be
  // subscribed afresh next time.
  EXPECT_EQ(sessions.take_live_sessions(), (std::vector<std::string>{"s1"}));
  EXPECT_TRUE(sessions.live_sessions().empty());
}

}  // namespace
}  // namespace keshd::daemon::collab

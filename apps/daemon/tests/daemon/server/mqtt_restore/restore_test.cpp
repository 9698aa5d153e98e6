/*
 * Exercises the restore steps behind a generation: the resubscribe after a connect, the factory
 * that wraps it, and the second phase that brings session subscriptions back. One recording
 * publisher serves both the restore and a real SessionManager, so its calls list shows the order
 * across them. The fixture's neighbours accept just generation 4 with worker generation 2, and its
 * fields let a test refuse a topic, drop the team or replace the generation midway. Logs and calls
 * build up over a whole test, so tests with several steps clear the calls in between.
 */
#include "daemon/server/mqtt_restore/restore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/mqtt_restore/recording_publisher.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"

namespace keshd::daemon::server::mqtt_restore {
namespace {

namespace asio = boost::asio;
using testing::PublisherError;
using testing::RecordingPublisher;

// These constants are the exact lines RecordingPublisher notes, so a changed topic, verb, QoS or
// retain flag fails the comparison.
const std::string kWildcard = "subscribe kesh/t1/a1/runtime/+/commands";
// Order matters: the lists are compared in sequence, and tests pick single entries by index.
const std::vector<std::string> kBaseTopics = {"subscribe kesh/t1/a1/rpc/req", "subscribe kesh/t1/a1/notify",
                                              "subscribe kesh/t1/a1/rpc/res", "subscribe kesh/t1/a1/inbox"};
const std::string kSync = "subscribe_optional kesh/t1/sync/+";
const std::string kPresence = "publish kesh/t1/a1/state retained";
const std::string kActorState = "actor state";

// A server's worth of neighbours over one recording publisher.
class Restoring : public ::testing::Test {
 protected:
  Restoring() {
    // The session manager writes to the same publisher, which is declared before sessions and so
    // already exists here.
    sessions = std::make_unique<collab::SessionManager>(publisher, "t1", "a1", "cloud-a1", "/nonexistent");
  }

  // The callbacks read the fixture's fields each time they are called, so a test can change
  // team_id, current or actor_state after the neighbours are built.
  RestoreNeighbours neighbours() {
    return RestoreNeighbours{
        .is_generation_current =
            [this](std::uint64_t generation, std::uint64_t worker) {
              return current && generation == 4 && worker == 2;
            },
        .publisher = publisher,
        .topics = [] { return *quorval::types::mqtt::Topics::create("t1", "a1"); },
        .team_id = [this] { return team_id; },
        .session_manager = [this] { return with_sessions ? sessions.get() : nullptr; },
        .publish_actor_state = [this]() -> asio::awaitable<PublisherResult> {
          // The actor state does not go through the publisher, so it is noted by hand to keep its
          // place in the order. Running on_call as well lets a test replace the generation at this
          // step.
          publisher->calls.push_back(kActorState);
          if (publisher->on_call) publisher->on_call(kActorState);
          co_return actor_state;
        },
        .mqtt_connected = connected,
    };
  }

  RestoreResult restore(std::string_view context, bool full) {
    // A named local, so the neighbours live until drive has finished the coroutine.
    const RestoreNeighbours made = neighbours();
    return keshd::testing::drive(
        io, keshd::testing::spawn(io, mqtt_resubscribe_after_connack(made, 4, 2, context, full)));
  }

  // The generation stops being current when the publisher sees `call`.
  void replace_generation_on(std::string call) {
    // Takes call by copy because the hook outlives this function. The publisher runs the hook
    // before it answers, so the step itself still succeeds and only a later check sees the change.
    publisher->on_call = [this, call](const std::string& seen) {
      if (seen == call) current = false;
    };
  }

  asio::io_context io;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::unique_ptr<collab::SessionManager> sessions;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::optional<std::string> team_id = "t1";
  bool with_sessions = true;
  bool current = true;
  // Default-made, which means success.
  PublisherResult actor_state;
  keshd::testing::LogCapture logs;
};

// Flattens the lists in order, so {{a}, {b, c}} becomes a, b, c and an empty part adds nothing.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(Restoring, TheInitialRestoreSubscribesEverythingThenAnnouncesPresenceAndState) {
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(restore("initial", true).has_value());

  // The required subscriptions come first and the optional one after them; presence and state are
  // announced once all of these are done.
  EXPECT_EQ(publisher->calls, joined({{kWildcard}, kBaseTopics, {kSync, kPresence, kActorState}}));
  const auto presence = kesh::ActorPresence::decode(publisher->payloads["kesh/t1/a1/state"]);
  ASSERT_TRUE(presence.has_value());
  EXPECT_TRUE(presence->online);
  EXPECT_TRUE(presence->fast_liveness);
  // The timestamp is in whole seconds, so the start time is cut down to seconds too. Otherwise a
  // start at 100.9 would fail against a timestamp of 100 taken in the same second.
  EXPECT_GE(presence->timestamp,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_TRUE(presence->display_name.empty());
  EXPECT_TRUE(connected->load());
}

TEST_F(Restoring, AReconnectRestoreSubscribesNothingAndRepublishesPresenceAndState) {
  EXPECT_TRUE(restore("auto-reconnect", false).has_value());
  // With full set to false, not even the runtime wildcard is subscribed.
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{kPresence, kActorState}));
}

TEST_F(Restoring, WithoutATeamNoPresenceIsAnnouncedButTheStateIsPublished) {
  team_id.reset();
  with_sessions = false;
  EXPECT_TRUE(restore("initial", true).has_value());
  // Without a session manager the base topics are not subscribed, and without a team the sync
  // subscription is left out along with the presence.
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{kWildcard, kActorState}));
  EXPECT_EQ(logs.count("no team_id yet; skipping presence announce until onboarding completes"), 1);
}

TEST_F(Restoring, ARefusedSyncSubscriptionIsOnlyLogged) {
  publisher->refusals.emplace("kesh/t1/sync/+", PublisherError::mqtt("not authorised"));
  EXPECT_TRUE(restore("initial", true).has_value());
  // The actor state still comes last, so the restore went on past the refusal.
  EXPECT_EQ(publisher->calls.back(), kActorState);
  EXPECT_TRUE(connected->load());
  EXPECT_EQ(logs.count("optional sync/+ subscribe failed; continuing without MQTT hints"), 1);
  EXPECT_EQ(logs.count("kesh/t1/sync/+"), 1);
}

// Required steps fail the restore with their own text and clear the flag.
TEST_F(Restoring, AFailedRequiredStepFailsTheRestoreAndClearsTheConnectedFlag) {
  struct Case {
    std::string refused_topic;  // empty: the actor state publish fails
    PublisherError error;
    std::string expected;
    std::string warning;
  };
  // The expected text is a prefix for the step followed by the error's own text. The last two
  // cases fail at the same step, but the error about a publish that could not be persisted gets
  // the durable_store prefix and the plain client error does not.
  const std::vector<Case> cases = {
      {"kesh/t1/a1/runtime/+/commands", PublisherError::mqtt("refused"),
       "MQTT runtime subscription failed: mqtt client error: refused",
       "subscribe_all failed after CONNACK, reconnecting"},
      {"kesh/t1/a1/notify", PublisherError::mqtt("refused"),
       "quorval team-topic subscription failed: transport error: mqtt client error: refused",
       "quorval team-topic subscribe failed after CONNACK, reconnecting"},
      {"kesh/t1/a1/state", PublisherError::unavailable("offline"),
       "MQTT actor presence publish failed: transport unavailable: offline",
       "publish_actor_presence failed after CONNACK, reconnecting"},
      {"", PublisherError::mqtt("too big"), "MQTT actor state publish failed: mqtt client error: too big",
       "failed to publish actor state after MQTT reconnect"},
      {"", PublisherError::unavailable("could not persist MQTT publish: disk full"),
       "durable_store:actor_state_publish_failed: transport unavailable: could not persist MQTT publish: "
       "disk full",
       "failed to publish actor state after MQTT reconnect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The cases share one fixture, so what the previous one left is undone. The flag goes back to
    // true, or the check that it was cleared would prove nothing after the first case.
    publisher->calls.clear();
    publisher->refusals.clear();
    connected->store(true);
    actor_state = {};
    if (c.refused_topic.empty())
      actor_state = std::unexpected(c.error);
    else
      publisher->refusals.emplace(c.refused_topic, c.error);

    const RestoreResult restored = restore("initial", true);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), c.expected);
    EXPECT_FALSE(connected->load());
    // At least one, not exactly one: the log is kept across cases, and the last two cases share a
    // warning.
    EXPECT_GE(logs.count(c.warning), 1);
  }
  // The base topics stop at the first refusal.
  publisher->calls.clear();
  publisher->refusals.clear();
  // actor_state still holds the last case's error, but this refusal ends the restore before that
  // step is reached.
  publisher->refusals.emplace("kesh/t1/a1/notify", PublisherError::mqtt("refused"));
  (void)restore("initial", true);
  // The refused topic itself is listed, because the publisher notes a call before it answers.
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{kWildcard, kBaseTopics[0], kBaseTopics[1]}));
}

TEST_F(Restoring, AWithoutTeamStateFailureHasItsOwnWarning) {
  team_id.reset();
  actor_state = std::unexpected(PublisherError::mqtt("too big"));
  const RestoreResult restored = restore("auto-reconnect", false);
  ASSERT_FALSE(restored.has_value());
  // The error text is the same as with a team; only the logged warning differs.
  EXPECT_EQ(restored.error(), "MQTT actor state publish failed: mqtt client error: too big");
  EXPECT_EQ(logs.count("failed to publish actor state before onboarding"), 1);
  EXPECT_FALSE(connected->load());
}

// A generation replaced at any point ends the restore at the next check,
// without touching the flag and without publishing for the old generation.
TEST_F(Restoring, AReplacedGenerationEndsTheRestoreWithTheMatchingStaleText) {
  struct Case {
    std::string replaced_on;  // empty: before the restore begins
    bool with_team;
    std::string expected;
    std::vector<std::string> calls;
  };
  // Each row names the call during which the generation is replaced, and the calls stop right
  // there. The actor state appears twice because the check after it reports a different text with
  // a team than without one.
  const std::vector<Case> cases = {
      {"", true, "stale MQTT generation", {}},
      {kWildcard, true, "stale MQTT generation after runtime subscription", {kWildcard}},
      {kSync, true, "stale MQTT generation before state restore",
       joined({{kWildcard}, kBaseTopics, {kSync}})},
      {kPresence, true, "stale MQTT generation after actor presence",
       joined({{kWildcard}, kBaseTopics, {kSync, kPresence}})},
      {kActorState, true, "stale MQTT generation after actor state",
       joined({{kWildcard}, kBaseTopics, {kSync, kPresence, kActorState}})},
      {kActorState, false, "stale MQTT generation before readiness",
       joined({{kWildcard}, kBaseTopics, {kActorState}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    publisher->calls.clear();
    team_id = c.with_team ? std::optional<std::string>("t1") : std::nullopt;
    // For an empty replaced_on the generation is stale from the start, and the hook set next
    // matches no call. Otherwise it starts out current again after the previous case.
    current = !c.replaced_on.empty();
    replace_generation_on(c.replaced_on);

    const RestoreResult restored = restore("initial", true);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), c.expected);
    EXPECT_EQ(publisher->calls, c.calls);
    // The opposite of a failed step, which clears the flag.
    EXPECT_TRUE(connected->load());
  }
  // The log covers all the cases above, yet this line appears once, so the other stale endings do
  // not log it.
  EXPECT_EQ(logs.count("discarding stale MQTT restore attempt"), 1);
  EXPECT_EQ(logs.count("generation=4"), 1);
}

TEST_F(Restoring, TheFactoryRunsTheFullRestoreOnlyForTheInitialContext) {
  const mqtt_inbound::GenerationRestore made = make_generation_restore(neighbours());
  auto initial = keshd::testing::drive(
      io, keshd::testing::spawn(io, made.mqtt_resubscribe_after_connack("initial", 4, 2)));
  EXPECT_TRUE(initial.has_value());
  // The runtime wildcard as first call shows that the full restore ran.
  EXPECT_EQ(publisher->calls.front(), kWildcard);

  publisher->calls.clear();
  auto later = keshd::testing::drive(
      io, keshd::testing::spawn(io, made.mqtt_resubscribe_after_connack("auto-reconnect", 4, 2)));
  EXPECT_TRUE(later.has_value());
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{kPresence, kActorState}));

  // Generation 5 is not the one the neighbours accept, so the factory's callback passes the
  // generation on to the check.
  auto stale = keshd::testing::drive(
      io, keshd::testing::spawn(io, made.mqtt_resubscribe_after_connack("auto-reconnect", 5, 2)));
  EXPECT_EQ(stale, std::unexpected(std::string("stale MQTT generation")));
}

// Phase 2: the tracked sessions are subscribed anew on the new connection.
TEST_F(Restoring, PhaseTwoResubscribesTheTrackedSessionsAndCountsThem) {
  // Added out of order on purpose: the subscriptions are expected as s1, s2, s3, so they follow
  // the sorted ids and not the order of adding.
  for (const char* id : {"s3", "s1", "s2"})
    ASSERT_TRUE(
        keshd::testing::drive(io, keshd::testing::spawn(io, sessions->ensure_session_live_subscription(id))));
  // Drops what the setup above made the publisher note.
  publisher->calls.clear();

  keshd::testing::drive(io,
                        keshd::testing::spawn(io, restore_mqtt_session_live_subscriptions(sessions.get())));
  // The base topics are subscribed again before the tracked sessions.
  EXPECT_EQ(publisher->calls,
            joined({kBaseTopics,
                    {"subscribe kesh/t1/session/s1/live", "subscribe kesh/t1/session/s2/live",
                     "subscribe kesh/t1/session/s3/live"}}));
  EXPECT_EQ(sessions->live_sessions(), (std::set<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(logs.count("MQTT phase-2: restored tracked session/live subscriptions live_session_count=3"), 1)
      << logs.text();
}

TEST_F(Restoring, PhaseTwoFailuresAreLoggedAndAFailedLiveSubscribeLeavesTheSetEmpty) {
  for (const char* id : {"s1", "s2"})
    ASSERT_TRUE(
        keshd::testing::drive(io, keshd::testing::spawn(io, sessions->ensure_session_live_subscription(id))));

  publisher->refusals.emplace("kesh/t1/session/s2/live", PublisherError::mqtt("refused"));
  keshd::testing::drive(io,
                        keshd::testing::spawn(io, restore_mqtt_session_live_subscriptions(sessions.get())));
  // Only s2 is refused, yet s1 is gone as well: one failed live subscribe leaves no session in the
  // set.
  EXPECT_TRUE(sessions->live_sessions().empty());
  EXPECT_EQ(logs.count("MQTT phase-2: session/live subscribe failed; will retry on next reconnect"), 1);

  // Base topics refused: the live restore is skipped and the set untouched.
  publisher->refusals.clear();
  // The failure above emptied the set, so s1 is added again. Only then can the check below show
  // that a skipped restore leaves the set alone.
  ASSERT_TRUE(
      keshd::testing::drive(io, keshd::testing::spawn(io, sessions->ensure_session_live_subscription("s1"))));
  publisher->refusals.emplace("kesh/t1/a1/rpc/req", PublisherError::mqtt("refused"));
  publisher->calls.clear();
  keshd::testing::drive(io,
                        keshd::testing::spawn(io, restore_mqtt_session_live_subscriptions(sessions.get())));
  // The first base topic is refused, so neither the other base topics nor the session topic are
  // tried.
  EXPECT_EQ(publisher->calls, (std::vector<std::string>{kBaseTopics[0]}));
  EXPECT_EQ(sessions->live_sessions(), (std::set<std::string>{"s1"}));
  EXPECT_EQ(logs.count("MQTT phase-2: team topic subscribe failed; session live restore skipped"), 1);

  // No session manager: nothing at all.
  publisher->calls.clear();
  // A null session manager is valid input and makes this phase do nothing.
  keshd::testing::drive(io, keshd::testing::spawn(io, restore_mqtt_session_live_subscriptions(nullptr)));
  EXPECT_TRUE(publisher->calls.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::mqtt_restore
